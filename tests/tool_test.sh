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
HAS_PNG=${XPMTOOL_TEST_HAS_PNG:-1}

passed=0
failed=0
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
data="$src/tests/tool_data"
samples="$src/samples"

# run ARGS...: runs xpmtool; sets rc, and the files _stdout and _stderr
# (carriage returns removed).
run() {
    "$@" >_raw_stdout 2>_raw_stderr </dev/null
    rc=$?
    tr -d '\r' <_raw_stdout >_stdout
    tr -d '\r' <_raw_stderr >_stderr
}
tool() { run "${XPMTOOL[@]}" "$@"; }

ok() { passed=$((passed + 1)); }
bad() {
    failed=$((failed + 1))
    echo "FAILED [$case_name] $*"
    echo "  exit status: $rc"
    echo "  stdout: $(head -c 400 _stdout)"
    echo "  stderr: $(head -c 400 _stderr)"
}
expect_rc() { if [ "$rc" -eq "$1" ]; then ok; else bad "$2: exit status $rc, expected $1"; fi; }
expect_out_file() {
    if cmp -s _stdout "$1"; then ok; else bad "$2: stdout differs from $(basename "$1")"; fi
}
expect_out_text() {
    printf '%s\n' "$1" >_expected
    if cmp -s _stdout _expected; then ok; else bad "$2: stdout is not: $1"; fi
}
expect_err_text() {
    printf '%s\n' "$1" >_expected
    if cmp -s _stderr _expected; then ok; else bad "$2: stderr is not: $1"; fi
}
expect_out_has() { if grep -qF -- "$1" _stdout; then ok; else bad "$2: stdout lacks: $1"; fi; }
expect_err_has() { if grep -qF -- "$1" _stderr; then ok; else bad "$2: stderr lacks: $1"; fi; }
expect_err_empty() { if [ ! -s _stderr ]; then ok; else bad "$1: stderr not empty"; fi; }
expect_same() {
    if cmp -s "$1" "$2"; then ok; else bad "$3: $1 differs from $(basename "$2")"; fi
}
expect_no_file() { if [ ! -e "$1" ]; then ok; else bad "$2: $1 exists"; fi; }
# No temporary folder of a conversion is left anywhere below the work folder.
expect_no_leftovers() {
    left=$(find . -name '.xpmtool-*' | head -5)
    if [ -z "$left" ]; then ok; else bad "$1: left behind: $left"; fi
}
# stdout (a dump) has the same rows as the expected dump.
expect_same_rows() {
    sed 's/.*"rows": //' _stdout >_rows_got
    sed 's/.*"rows": //' "$1" >_rows_expected
    if cmp -s _rows_got _rows_expected; then ok; else bad "$2: rows differ from $(basename "$1")"; fi
}
expect_out_empty() { if [ ! -s _stdout ]; then ok; else bad "$1: stdout not empty"; fi; }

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
    # The failed file leaves no blank line behind: one between descriptions.
    tool info sun.xpm
    { printf 'sun.xpm:\n'; cat _stdout; printf '\nspectrum.xpm:\n'; } >_expected_info
    tool info spectrum.xpm
    cat _stdout >>_expected_info
    tool info notes.txt sun.xpm notes.txt spectrum.xpm notes.txt
    expect_rc 1 "info with bad files around good ones"
    expect_out_file _expected_info "info with bad files around good ones"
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

    mkdir -p folder.xpm
    tool info folder.xpm
    expect_rc 1 "info on a folder"
    expect_err_text "xpmtool: folder.xpm: cannot open: it is a folder" "info on a folder"

    # A negative width passes fltInfo: the image size wraps and is printed
    # unsigned; the load refuses the size.
    cp "$data/negative-width.xpm" .
    tool dump negative-width.xpm
    expect_rc 0 "dump negative-width.xpm"
    expect_out_text '{"info": {"result": 1, "format": 109, "width": -5, "height": 3, "bitsPerPixel": 8, "imageSize": 1610612724}, "load": {"result": -27, "palette": null, "rows": []}}' "dump negative-width.xpm"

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
    if grep -Eq '^xpmtool [0-9]+\.[0-9]+\.[0-9]+$' _stdout; then ok; else bad "--version: no version line"; fi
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

convert)
    # Each sample to BMP gives exactly the expected file; that BMP to XPM gives
    # the XPM the module writes; and the round trips give the same bytes back
    # (for the 24-bit sample with --keep-depth, which keeps its own depth).
    mkdir -p out back again resaved png pngback
    for name in sun spectrum rgb24; do
        keep=""
        [ "$name" = rgb24 ] && keep=--keep-depth
        cp "$samples/$name.xpm" .
        tool convert "$name.xpm" "out/$name.bmp"
        expect_rc 0 "convert $name.xpm to BMP"
        expect_err_empty "convert $name.xpm to BMP"
        expect_same "out/$name.bmp" "$data/$name.bmp" "convert $name.xpm to BMP"
        tool convert $keep "out/$name.bmp" "back/$name.xpm"
        expect_rc 0 "convert $name.bmp to XPM"
        expect_same "back/$name.xpm" "$data/$name.saved.xpm" "convert $name.bmp to XPM"
        tool convert "back/$name.xpm" "again/$name.bmp"
        expect_same "again/$name.bmp" "$data/$name.bmp" "BMP to XPM to BMP, $name"
        tool convert "out/$name.bmp" "again/$name.copy.bmp"
        expect_same "again/$name.copy.bmp" "$data/$name.bmp" "BMP to BMP, $name"
        tool convert "$name.xpm" "resaved/$name.xpm"
        expect_rc 0 "convert $name.xpm to XPM"
        expect_same "resaved/$name.xpm" "$data/$name.saved.xpm" "convert $name.xpm to XPM"
        if [ "$HAS_PNG" = 1 ]; then
            tool convert "$name.xpm" "png/$name.png"
            expect_rc 0 "convert $name.xpm to PNG"
            tool convert $keep "png/$name.png" "pngback/$name.xpm"
            expect_rc 0 "convert $name.png to XPM"
            expect_same "pngback/$name.xpm" "$data/$name.saved.xpm" "XPM to PNG to XPM, $name"
        else
            tool convert "$name.xpm" "png/$name.png"
            expect_rc 1 "convert to PNG without PNG support"
            expect_err_text "xpmtool: png/$name.png: PNG is not supported in this build" "convert to PNG without PNG support"
            expect_no_file "png/$name.png" "convert to PNG without PNG support"
        fi
    done
    # The module-written sample comes back byte for byte through BMP.
    expect_same "back/rgb24.xpm" "$samples/rgb24.xpm" "rgb24.xpm to BMP to XPM"

    # --to overrides the ending; an ending that names no format is a usage error.
    tool convert --to bmp sun.xpm sun.picture
    expect_rc 0 "convert --to bmp"
    expect_same sun.picture "$data/sun.bmp" "convert --to bmp"
    tool convert sun.xpm sun.gif
    expect_rc 2 "convert to .gif"
    expect_err_has "cannot tell the output format from 'sun.gif'" "convert to .gif"
    expect_no_file sun.gif "convert to .gif"

    # The saved array is named after OUT, never after a temporary file.
    mkdir -p "with space"
    tool convert out/sun.bmp "with space/my pic.xpm"
    expect_rc 0 "convert to 'my pic.xpm'"
    if grep -qxF 'static char *my pic[] = {' "with space/my pic.xpm"; then ok; else bad "array name of 'my pic.xpm'"; fi

    # Converting a file onto itself goes through the temporary file.
    cp sun.xpm same.xpm
    tool convert same.xpm same.xpm
    expect_rc 0 "convert same.xpm onto itself"
    if grep -qxF 'static char *same[] = {' same.xpm; then ok; else bad "same.xpm rewritten"; fi
    tool dump same.xpm
    expect_same_rows "$data/sun.dump.json" "convert same.xpm onto itself"
    expect_no_leftovers "convert"
    ;;

failures)
    cp "$samples/sun.xpm" "$data/truncated.xpm" "$data/not-xpm.gif" "$data/sun.bmp" .
    # A failed conversion leaves an existing OUT as it was, and nothing else.
    printf 'keep me\n' >kept.bmp
    tool convert truncated.xpm kept.bmp
    expect_rc 1 "truncated.xpm over kept.bmp"
    expect_err_text "xpmtool: truncated.xpm: load failed: the pixel data ends early or uses an undefined key (FLT_ERR_READ, -7)" "truncated.xpm over kept.bmp"
    if [ "$(cat kept.bmp)" = "keep me" ]; then ok; else bad "kept.bmp was changed"; fi
    for out in new.bmp new.xpm new.png; do
        tool convert truncated.xpm "$out"
        expect_rc 1 "truncated.xpm to $out"
        expect_no_file "$out" "truncated.xpm to $out"
    done
    tool convert not-xpm.gif new.bmp
    expect_rc 1 "not-xpm.gif"
    expect_err_text "xpmtool: not-xpm.gif: info failed: not an XPM file, or the image data could not be processed (FLT_ERR_FORMAT, -9)" "not-xpm.gif"
    tool convert missing.xpm new.bmp
    expect_rc 1 "missing input"
    expect_err_has "xpmtool: missing.xpm: cannot open" "missing input"

    # BMP files the tool does not read, said plainly.
    head -c 100 sun.bmp >cut.bmp
    tool convert cut.bmp cut.xpm
    expect_rc 1 "truncated BMP"
    expect_err_text "xpmtool: cut.bmp: the BMP file is truncated: its pixel data ends early" "truncated BMP"
    expect_no_file cut.xpm "truncated BMP"
    # The same file marked as RLE8-compressed (compression field at byte 30):
    # its uncompressed rows, read as RLE codes, run past the image.
    { head -c 30 sun.bmp; printf '\001\000\000\000'; tail -c +35 sun.bmp; } >rle.bmp
    tool convert rle.bmp rle.xpm
    expect_rc 1 "RLE8 BMP"
    expect_err_text "xpmtool: rle.bmp: not a readable BMP file: RLE data writes past the last row" "RLE8 BMP"
    expect_no_file rle.xpm "RLE8 BMP"
    printf 'BM' >tiny.bmp
    tool convert tiny.bmp tiny.xpm
    expect_rc 1 "2-byte BMP"
    expect_err_text "xpmtool: tiny.bmp: not a readable BMP file: the headers are cut short" "2-byte BMP"

    # Broken PNG files: a signature with nothing after it, and a real file
    # with a damaged checksum.
    printf '\211PNG\r\n\032\n' >empty.png
    tool convert empty.png empty.xpm
    expect_rc 1 "empty PNG"
    if [ "$HAS_PNG" = 1 ]; then
        expect_err_has "xpmtool: empty.png: not a readable PNG file: " "empty PNG"
        tool convert sun.xpm good.png
        # Flip one byte inside the image data chunk.
        size=$(wc -c <good.png)
        { head -c $((size - 20)) good.png; printf 'X'; tail -c 19 good.png; } >bad.png
        tool convert bad.png bad.xpm
        expect_rc 1 "damaged PNG"
        expect_err_has "xpmtool: bad.png: not a readable PNG file: " "damaged PNG"
        expect_no_file bad.xpm "damaged PNG"
    else
        expect_err_text "xpmtool: empty.png: PNG is not supported in this build" "empty PNG"
    fi
    expect_no_file empty.xpm "empty PNG"

    # OUT is a folder.
    mkdir -p folder.bmp
    tool convert sun.xpm folder.bmp
    expect_rc 1 "OUT is a folder"
    expect_err_text "xpmtool: folder.bmp: cannot write: it is a folder" "OUT is a folder"
    expect_no_leftovers "failures"
    ;;

batch)
    cp "$samples/sun.xpm" "$samples/spectrum.xpm" "$samples/rgb24.xpm" "$data/truncated.xpm" .
    for jobs in 1 3; do
        tool convert --to bmp -d "out$jobs" -j "$jobs" sun.xpm spectrum.xpm rgb24.xpm
        expect_rc 0 "batch -j $jobs"
        for name in sun spectrum rgb24; do
            expect_same "out$jobs/$name.bmp" "$data/$name.bmp" "batch -j $jobs, $name"
        done
        # One broken file: the others are still converted, the status is 1.
        tool convert --to bmp -d "mixed$jobs" -j "$jobs" sun.xpm truncated.xpm rgb24.xpm
        expect_rc 1 "batch -j $jobs with a broken file"
        expect_same "mixed$jobs/sun.bmp" "$data/sun.bmp" "batch -j $jobs with a broken file"
        expect_same "mixed$jobs/rgb24.bmp" "$data/rgb24.bmp" "batch -j $jobs with a broken file"
        expect_no_file "mixed$jobs/truncated.bmp" "batch -j $jobs with a broken file"
        expect_err_has "xpmtool: truncated.xpm: load failed: the pixel data ends early or uses an undefined key (FLT_ERR_READ, -7)" "batch -j $jobs with a broken file"
        expect_err_has "xpmtool: 1 of 3 files could not be converted" "batch -j $jobs with a broken file"
    done
    tool convert --to xpm -d xpms -j 2 --keep-depth out1/sun.bmp out1/rgb24.bmp
    expect_rc 0 "batch to XPM"
    expect_same xpms/sun.xpm "$data/sun.saved.xpm" "batch to XPM"
    expect_same xpms/rgb24.xpm "$data/rgb24.saved.xpm" "batch to XPM"

    mkdir -p sub
    cp sun.xpm sub/sun.xpm
    tool convert --to bmp -d dup sun.xpm sub/sun.xpm
    expect_rc 2 "two inputs of one name"
    expect_err_has "two inputs would both be written to" "two inputs of one name"
    expect_err_has ": sun.xpm and sub/sun.xpm" "two inputs of one name"
    printf 'in the way\n' >afile
    tool convert --to bmp -d afile sun.xpm
    expect_rc 1 "-d onto a file"
    expect_err_text "xpmtool: afile: cannot make the output folder: it exists and is not a folder" "-d onto a file"
    tool convert -d nodir sun.xpm
    expect_rc 2 "-d without --to"
    for j in 0 x 65; do
        tool convert --to bmp -d badj -j "$j" sun.xpm
        expect_rc 2 "-j $j"
    done
    tool convert sun.xpm
    expect_rc 2 "convert with one file"
    tool convert a.xpm b.xpm c.bmp
    expect_rc 2 "convert with three files and no -d"
    expect_err_has "several inputs need -d OUTDIR" "convert with three files and no -d"
    tool convert --to jpeg a.xpm b.jpg
    expect_rc 2 "--to jpeg"
    tool convert --help
    expect_rc 0 "convert --help"
    expect_out_has "Usage: xpmtool convert [OPTIONS] IN OUT" "convert --help"
    expect_no_leftovers "batch"
    ;;

limits)
    # Writes that fail past a file-size limit (natively only): reported, the
    # partial output removed, an existing OUT kept.
    cp "$samples/spectrum.xpm" "$data/rgb24.bmp" .
    printf 'keep me\n' >kept.bmp
    limited() {
        (ulimit -f 1 && tool "$@" && echo "$rc" >_rc || echo "$rc" >_rc)
        rc=$(cat _rc)
    }
    limited convert spectrum.xpm kept.bmp
    expect_rc 1 "BMP past the size limit"
    expect_err_text "xpmtool: kept.bmp: cannot write: the file would be larger than allowed" "BMP past the size limit"
    if [ "$(cat kept.bmp)" = "keep me" ]; then ok; else bad "kept.bmp was changed"; fi
    limited convert rgb24.bmp big.xpm
    expect_rc 1 "XPM past the size limit"
    expect_err_text "xpmtool: big.xpm: save failed: writing the file failed (disk full or I/O error) (FLT_ERR_WRITE, -28)" "XPM past the size limit"
    expect_no_file big.xpm "XPM past the size limit"
    expect_no_leftovers "limits"
    ;;

*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
