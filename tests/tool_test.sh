#!/bin/bash
# xpmtool from the outside, as a user runs it.
#
#   tool_test.sh CASE SOURCE_DIR WORK_DIR COMMAND...
#
# COMMAND... starts xpmtool (natively its path; in the cross build the
# emulator followed by xpmtool.exe). Each case runs in a fresh WORK_DIR with
# the input files copied in, so that file names in messages are short and
# the same on every platform. Prints one line per failed check and ends with
# "N passed, N failed".
set -u
case_name=$1
src=$2
work=$3
shift 3
XPMTOOL=("$@")

passed=0
failed=0
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
data="$src/tests/tool_data"
samples="$src/samples"

# run ARGS...: runs xpmtool; sets rc, and out/err files (carriage returns removed).
run() {
    "$@" >raw.out 2>raw.err </dev/null
    rc=$?
    tr -d '\r' <raw.out >out
    tr -d '\r' <raw.err >err
}
tool() { run "${XPMTOOL[@]}" "$@"; }

ok() { passed=$((passed + 1)); }
bad() {
    failed=$((failed + 1))
    echo "FAILED [$case_name] $*"
    echo "  exit status: $rc"
    echo "  stdout: $(head -c 400 out)"
    echo "  stderr: $(head -c 400 err)"
}
expect_rc() { if [ "$rc" -eq "$1" ]; then ok; else bad "$2: exit status $rc, expected $1"; fi; }
expect_out_file() {
    if cmp -s out "$1"; then ok; else bad "$2: stdout differs from $(basename "$1")"; fi
}
expect_out_text() {
    printf '%s\n' "$1" >expected
    if cmp -s out expected; then ok; else bad "$2: stdout is not: $1"; fi
}
expect_err_text() {
    printf '%s\n' "$1" >expected
    if cmp -s err expected; then ok; else bad "$2: stderr is not: $1"; fi
}
expect_out_has() { if grep -qF -- "$1" out; then ok; else bad "$2: stdout lacks: $1"; fi; }
expect_err_has() { if grep -qF -- "$1" err; then ok; else bad "$2: stderr lacks: $1"; fi; }
expect_err_empty() { if [ ! -s err ]; then ok; else bad "$1: stderr not empty"; fi; }
expect_out_empty() { if [ ! -s out ]; then ok; else bad "$1: stdout not empty"; fi; }

case "$case_name" in
info)
    cp "$samples/sun.xpm" "$samples/spectrum.xpm" "$samples/rgb24.xpm" .
    tool info sun.xpm
    expect_rc 0 "info sun.xpm"
    expect_out_text "format:         109 (XPM)
width:          24
height:         24
bits per pixel: 8
image size:     576 bytes" "info sun.xpm"
    expect_err_empty "info sun.xpm"

    tool info rgb24.xpm
    expect_rc 0 "info rgb24.xpm"
    # 16 pixels of 3 bytes are 48 bytes a row, already a multiple of 4.
    expect_out_has "bits per pixel: 24" "info rgb24.xpm"
    expect_out_has "image size:     576 bytes" "info rgb24.xpm"

    # Several files: each under its name; one failure makes the status 1
    # and the others are still described.
    printf 'not an image\n' >notes.txt
    tool info spectrum.xpm notes.txt sun.xpm
    expect_rc 1 "info with one bad file"
    expect_out_has "spectrum.xpm:" "info with one bad file"
    expect_out_has "sun.xpm:" "info with one bad file"
    expect_out_has "image size:     1200 bytes" "info with one bad file"
    expect_err_text "xpmtool: notes.txt: info failed: not an XPM file, or the image data could not be processed (FLT_ERR_FORMAT, -9)" "info with one bad file"
    ;;

dump)
    for name in sun spectrum rgb24; do
        cp "$samples/$name.xpm" .
        tool dump "$name.xpm"
        expect_rc 0 "dump $name.xpm"
        expect_out_file "$data/$name.dump.json" "dump $name.xpm"
        expect_err_empty "dump $name.xpm"
    done
    ;;

broken)
    cp "$data/not-xpm.gif" "$data/empty.xpm" "$data/truncated.xpm" "$data/undefined-key.xpm" \
        "$data/bad-cpp.xpm" "$data/no-values.xpm" .
    # fltInfo refuses: info fails with the code and its meaning; dump still
    # prints its object, with "load" null, and succeeds.
    for f in not-xpm.gif empty.xpm no-values.xpm; do
        tool info "$f"
        expect_rc 1 "info $f"
        expect_err_text "xpmtool: $f: info failed: not an XPM file, or the image data could not be processed (FLT_ERR_FORMAT, -9)" "info $f"
        expect_out_empty "info $f"
        tool dump "$f"
        expect_rc 0 "dump $f"
        expect_out_text '{"info": {"result": -9}, "load": null}' "dump $f"
    done

    # The pixel data ends after two of three rows: the rows before the end
    # are delivered, then the load fails with -7.
    tool dump truncated.xpm
    expect_rc 0 "dump truncated.xpm"
    expect_out_text '{"info": {"result": 1, "format": 109, "width": 4, "height": 3, "bitsPerPixel": 8, "imageSize": 12}, "load": {"result": -7, "palette": [[0, 0, 255, 0], [255, 0, 0, 0]], "rows": [{"index": 0, "flags": 7, "bytes": "00010001"}, {"index": 1, "flags": 3, "bytes": "01000100"}]}}' "dump truncated.xpm"

    # An undefined key in the second row: only the first row arrives.
    tool dump undefined-key.xpm
    expect_rc 0 "dump undefined-key.xpm"
    expect_out_text '{"info": {"result": 1, "format": 109, "width": 3, "height": 3, "bitsPerPixel": 8, "imageSize": 12}, "load": {"result": -7, "palette": [[0, 0, 255, 0], [255, 0, 0, 0]], "rows": [{"index": 0, "flags": 7, "bytes": "000100"}]}}' "dump undefined-key.xpm"

    # fltInfo accepts a negative number of characters per pixel, the load
    # refuses it before making a palette.
    tool info bad-cpp.xpm
    expect_rc 0 "info bad-cpp.xpm"
    tool dump bad-cpp.xpm
    expect_rc 0 "dump bad-cpp.xpm"
    expect_out_has '"load": {"result": -27, "palette": null, "rows": []}' "dump bad-cpp.xpm"

    # No such file: a plain message, no JSON.
    tool info missing.xpm
    expect_rc 1 "info missing.xpm"
    expect_err_text "xpmtool: missing.xpm: cannot open: no such file" "info missing.xpm"
    tool dump missing.xpm
    expect_rc 1 "dump missing.xpm"
    expect_out_empty "dump missing.xpm"
    expect_err_text "xpmtool: missing.xpm: cannot open: no such file" "dump missing.xpm"
    ;;

usage)
    tool
    expect_rc 2 "no arguments"
    expect_err_has "Usage: xpmtool COMMAND" "no arguments"
    tool --help
    expect_rc 0 "--help"
    expect_out_has "Usage: xpmtool COMMAND" "--help"
    tool --version
    expect_rc 0 "--version"
    if grep -Eq '^xpmtool [0-9]+\.[0-9]+\.[0-9]+$' out; then ok; else bad "--version: no version line"; fi
    tool frobnicate x.xpm
    expect_rc 2 "unknown command"
    expect_err_has "unknown command 'frobnicate'" "unknown command"
    tool --frobnicate
    expect_rc 2 "unknown option"
    for sub in info dump; do
        tool "$sub" --help
        expect_rc 0 "$sub --help"
        expect_out_has "Usage: xpmtool $sub FILE" "$sub --help"
        tool "$sub"
        expect_rc 2 "$sub without a file"
        expect_err_has "xpmtool $sub: no FILE given" "$sub without a file"
        expect_err_has "Try 'xpmtool $sub --help'." "$sub without a file"
        tool "$sub" --bogus x.xpm
        expect_rc 2 "$sub --bogus"
        expect_err_has "unknown option '--bogus'" "$sub --bogus"
    done
    tool dump a.xpm b.xpm
    expect_rc 2 "dump with two files"
    # "--" ends the options: a file may start with a dash.
    cp "$samples/sun.xpm" ./-sun.xpm
    tool info -- -sun.xpm
    expect_rc 0 "info -- -sun.xpm"
    ;;

module)
    # A module that cannot be opened is named in the message.
    cp "$samples/sun.xpm" .
    XPMTOOL_MODULE=no-such-module.bin
    export XPMTOOL_MODULE
    tool info sun.xpm
    expect_rc 1 "missing module"
    expect_err_has "xpmtool: cannot load the filter module no-such-module.bin" "missing module"
    unset XPMTOOL_MODULE
    tool info sun.xpm
    expect_rc 0 "module beside xpmtool"
    ;;

*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
