#!/bin/bash
# xpmtool convert's output and input paths: what happens to each kind of
# OUT (new, existing, symbolic link, FIFO, device, standard output) and to
# inputs that cannot be read twice, on success and on failure.
#
#   tool_output_test.sh CASE SOURCE_DIR WORK_DIR NATIVE COMMAND...
#
# NATIVE is 1 for a native build and 0 under the emulator, where the POSIX
# file kinds (links, FIFOs, devices, modes) are left out. Prints one line
# per failed check and ends with "N passed, N failed".
set -u
case_name=$1
src=$2
work=$3
native=$4
shift 4
XPMTOOL=("$@")
HAS_PNG=${XPMTOOL_TEST_HAS_PNG:-1}

passed=0
failed=0
rm -rf "$work"
mkdir -p "$work/tmp"
cd "$work" || exit 1
work=$(pwd)
# The private copies of standard input go here, not into the system's /tmp.
XPM_SYSTEM_TMPDIR=${TMPDIR:-/tmp}
export TMPDIR="$work/tmp"
data="$src/tests/tool_data"
samples="$src/samples"
cp "$samples/sun.xpm" "$data/sun.bmp" "$data/sun.saved.xpm" "$data/truncated.xpm" .

ok() { passed=$((passed + 1)); }
bad() {
    failed=$((failed + 1))
    echo "FAILED [$case_name] $*"
    [ -s _stderr ] && echo "  stderr: $(head -c 400 _stderr)"
}
# tool ARGS...: runs xpmtool with stdin from /dev/null; sets rc and _stderr.
tool() {
    "${XPMTOOL[@]}" "$@" </dev/null 2>_raw_stderr
    rc=$?
    tr -d '\r' <_raw_stderr >_stderr
}
expect_rc() { if [ "$rc" -eq "$1" ]; then ok; else bad "$2: exit status $rc, expected $1"; fi; }
expect_same() { if cmp -s "$1" "$2"; then ok; else bad "$3: $1 differs from $2"; fi; }
expect_err_has() { if grep -qF -- "$1" _stderr; then ok; else bad "$2: stderr lacks: $1"; fi; }
expect_text() { if [ "$(cat "$1" 2>/dev/null)" = "$2" ]; then ok; else bad "$3: $1 is not '$2'"; fi; }
expect_no_file() { if [ ! -e "$1" ] && [ ! -L "$1" ]; then ok; else bad "$2: $1 exists"; fi; }
expect_kind() {  # PATH TEST-FLAG WHAT
    if [ "$2" "$1" ]; then ok; else bad "$3: $1 is no longer $2"; fi
}
# No temporary folder beside an OUT, nor a private one under TMPDIR (or,
# under Wine, in the prefix's own temporary folder).
expect_no_leftovers() {
    left=$(find . "${WINEPREFIX:-.}/drive_c/users" -name '.xpmtool-*' -o -name 'xpmtool-*' -type d \
        2>/dev/null | head -5)
    if [ -z "$left" ]; then ok; else bad "$1: left behind: $left"; fi
}

# Formats to run every kind through: XPM to BMP and to PNG (streamed rows,
# or the whole image first where a BMP must be written in order) and BMP to
# XPM (the module's save).
formats="bmp xpm"
[ "$HAS_PNG" = 1 ] && formats="bmp png xpm"
input_for() { if [ "$1" = xpm ]; then echo sun.bmp; else echo sun.xpm; fi; }

# reference NAME FORMAT: what a plain conversion into a new file NAME gives
# (an XPM's array is named after its file, so the name matters).
reference() {
    mkdir -p ref
    [ -e "ref/$1" ] || "${XPMTOOL[@]}" convert --to "$2" "$(input_for "$2")" "ref/$1" 2>/dev/null
    echo "ref/$1"
}

# A reader of a FIFO that gives up after a while, so that a broken test
# cannot hang: read_fifo FIFO COPY starts it in the background.
read_fifo() {
    timeout 20 cat "$1" >"$2" &
    reader=$!
}

# wait_for_kept_folder DIR: until a batch has made its temporary folder in
# DIR (at most 10 s).
wait_for_kept_folder() {
    for _ in $(seq 200); do
        [ -n "$(find "$1" -maxdepth 1 -name '.xpmtool-*' 2>/dev/null)" ] && return
        sleep 0.05
    done
}

# serve_socket SOCKET COPY: a local socket that takes one connection and
# keeps what it receives; returns once the socket is there.
serve_socket() {
    timeout 20 python3 -c '
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(1)
connection, _ = server.accept()
with open(sys.argv[2], "wb") as copy:
    while True:
        data = connection.recv(65536)
        if not data:
            break
        copy.write(data)
' "$1" "$2" &
    server=$!
    for _ in $(seq 100); do [ -S "$1" ] && break; sleep 0.05; done
}

# noisy_xpm ROWS: a 1024 x 2048 XPM of 64 colors in random order (about
# 2 MB as BMP, so many output blocks), with only ROWS of its rows present.
noisy_xpm() {
    awk -v rows="$1" 'BEGIN {
        print "/* XPM */"; print "static char *tall[] = {"; print "\"1024 2048 64 1\",";
        keys = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ@#";
        for (i = 0; i < 64; i++) printf "\"%s c #%02x%02x%02x\",\n", substr(keys, i + 1, 1), i * 4, 255 - i * 4, (i * 37) % 256;
        srand(1);
        for (y = 0; y < rows; y++) {
            row = "";
            for (x = 0; x < 1024; x++) row = row substr(keys, int(rand() * 64) + 1, 1);
            printf "\"%s\",\n", row;
        }
    }' </dev/null
}

# xattr FILE NAME [HEX]: sets a file's extended attribute (to the bytes
# HEX), or prints it in hex; prints "-" when it has none.
xattr() {
    python3 -c '
import os, sys
path, name = sys.argv[1], sys.argv[2]
try:
    if len(sys.argv) > 3:
        os.setxattr(path, name, bytes.fromhex(sys.argv[3]))
    else:
        print(os.getxattr(path, name).hex())
except OSError:
    print("-")
' "$@"
}

# The output rules where the system decides: descriptors, links,
# permissions, attributes. Native builds only.
system_checks() {
    umask 022
    local me
    me=$(id -u)
    # Descriptors: written through, at their position, in order.
    printf 'before\n' >expected.txt
    cat "$data/sun.bmp" >>expected.txt
    printf 'after\n' >>expected.txt
    { echo before; "${XPMTOOL[@]}" convert --to bmp sun.xpm /dev/stdout; echo after; } >log1.txt 2>_stderr
    expect_same log1.txt expected.txt "/dev/stdout into a file"
    { echo before >&2; "${XPMTOOL[@]}" convert --to bmp sun.xpm /dev/stderr; echo after >&2; } 2>log2.txt
    expect_same log2.txt expected.txt "/dev/stderr into a file"
    { echo before >&3; "${XPMTOOL[@]}" convert --to bmp sun.xpm /dev/fd/3; echo after >&3; } 3>log3.txt
    expect_same log3.txt expected.txt "/dev/fd/3 into a file"
    { echo before >&4; "${XPMTOOL[@]}" convert --to bmp sun.xpm /proc/self/fd/4; echo after >&4; } 4>log4.txt
    expect_same log4.txt expected.txt "/proc/self/fd/4 into a file"
    printf 'before\n' >log5.txt
    { "${XPMTOOL[@]}" convert --to bmp sun.xpm /dev/stdout; echo after; } >>log5.txt
    expect_same log5.txt expected.txt "/dev/stdout appending"
    "${XPMTOOL[@]}" convert --to bmp sun.xpm /dev/stdout 2>_stderr | cat >piped.bmp
    expect_same piped.bmp "$data/sun.bmp" "/dev/stdout into a pipe"
    tool convert --to bmp sun.xpm /dev/fd/9
    expect_rc 1 "/dev/fd/9, not open"
    expect_err_has "/dev/fd/9: cannot write: Bad file descriptor" "/dev/fd/9, not open"

    # Links are followed by the system: "../x.bmp" in a folder reached
    # through a link is beside the real folder, not the link.
    mkdir -p deep/dir
    ln -s deep/dir hop
    ln -s ../x.bmp deep/dir/l.bmp
    printf 'old\n' >deep/x.bmp
    printf 'keep\n' >x.bmp
    tool convert sun.xpm hop/l.bmp
    expect_rc 0 "link in a linked folder"
    expect_same deep/x.bmp "$data/sun.bmp" "link in a linked folder"
    expect_text x.bmp keep "link in a linked folder, the name resolved by hand"
    expect_kind deep/dir/l.bmp -L "link in a linked folder"
    rm deep/x.bmp
    tool convert sun.xpm hop/l.bmp
    expect_same deep/x.bmp "$data/sun.bmp" "dangling link in a linked folder"
    expect_text x.bmp keep "dangling link in a linked folder, the name resolved by hand"
    # The link is opened by the system (which applies its protections for
    # links in shared folders), never read and followed by hand.
    if command -v strace >/dev/null; then
        strace -f -o _trace -e trace=open,openat,readlink,readlinkat,rename,renameat,renameat2 \
            "${XPMTOOL[@]}" convert sun.xpm hop/l.bmp 2>_stderr
        grep -q 'open.*"hop/l.bmp", O_WRONLY' _trace && ok || bad "the link was not opened by the system"
        grep -q 'readlink[a-z]*(.*l\.bmp' _trace && bad "the link was read by hand" || ok
    fi
    ln -s loop.bmp loop.bmp
    tool convert sun.xpm loop.bmp
    expect_rc 1 "a link to itself"
    expect_kind loop.bmp -L "a link to itself"

    # Permissions: a file the user may not write is refused (root may, as
    # with any other program); a writable file in a folder the user may not
    # write is written in place; a failure there leaves it as it was.
    printf 'old\n' >ro.bmp
    chmod 444 ro.bmp
    tool convert sun.xpm ro.bmp
    if [ "$me" = 0 ]; then
        expect_rc 0 "mode 444 as root"
        expect_same ro.bmp "$data/sun.bmp" "mode 444 as root"
        expect_text <(stat -c %a ro.bmp) 444 "mode 444 as root, mode"
    else
        expect_rc 1 "mode 444"
        expect_err_has "ro.bmp: cannot write: permission denied" "mode 444"
        expect_text ro.bmp old "mode 444"
    fi
    mkdir locked
    printf 'old\n' >locked/f.bmp
    chmod 666 locked/f.bmp
    for f in $formats; do
        printf 'old\n' >"locked/g.$f"
        chmod 666 "locked/g.$f"
    done
    chmod 555 locked
    inode=$(stat -c %i locked/f.bmp)
    tool convert --to bmp truncated.xpm locked/f.bmp
    expect_rc 1 "a folder that cannot be written, failing"
    expect_text locked/f.bmp old "a folder that cannot be written, failing"
    tool convert sun.xpm locked/f.bmp
    expect_rc 0 "a folder that cannot be written"
    expect_same locked/f.bmp "$data/sun.bmp" "a folder that cannot be written"
    [ "$me" = 0 ] || expect_text <(stat -c %i locked/f.bmp) "$inode" "a folder that cannot be written, in place"
    for f in $formats; do
        tool convert --to "$f" "$(input_for "$f")" "locked/g.$f"
        expect_same "locked/g.$f" "$(reference "g.$f" "$f")" "a folder that cannot be written, $f"
    done
    chmod 755 locked

    # Attributes carry over: a user attribute and an access list that lets
    # another user read the file (uid 4242 here).
    printf 'old\n' >attr.bmp
    chmod 640 attr.bmp
    xattr attr.bmp user.origin 6b657074 >/dev/null
    acl=0200000001000600ffffffff020004009210000004000400ffffffff10000400ffffffff20000000ffffffff
    xattr attr.bmp system.posix_acl_access "$acl" >/dev/null
    before_acl=$(xattr attr.bmp system.posix_acl_access)
    tool convert sun.xpm attr.bmp
    expect_same attr.bmp "$data/sun.bmp" "attributes"
    probe=$(xattr attr.bmp user.origin)
    [ "$probe" = 6b657074 ] && ok || bad "attributes: user.origin is now '$probe'"
    if [ "$before_acl" != - ]; then
        after_acl=$(xattr attr.bmp system.posix_acl_access)
        [ "$after_acl" = "$before_acl" ] && ok || bad "attributes: access list '$before_acl' is now '$after_acl'"
    fi
    # A sticky folder (the caller made it, and a file of mode 666 of
    # another owner in it): the file is written in place, as `>` writes it,
    # since the system does not let this user move a file over it.
    if [ -n "${XPM_TEST_STICKY:-}" ]; then
        tool convert sun.xpm "$XPM_TEST_STICKY/theirs.bmp"
        expect_rc 0 "a file of another owner in a sticky folder"
        expect_same "$XPM_TEST_STICKY/theirs.bmp" "$data/sun.bmp" "a file of another owner in a sticky folder"
        expect_text <(stat -c %u "$XPM_TEST_STICKY/theirs.bmp") 0 "a file of another owner in a sticky folder, owner"
        left=$(find "$XPM_TEST_STICKY" -name '.xpmtool-*')
        [ -z "$left" ] && ok || bad "a sticky folder: left behind: $left"
    fi
    expect_no_leftovers "system"
}

case "$case_name" in
kinds)
    umask 022
    for f in $formats; do
        in=$(input_for "$f")

        # A new file.
        tool convert --to "$f" "$in" "new.$f"
        expect_rc 0 "new $f"
        expect_same "new.$f" "$(reference "new.$f" "$f")" "new $f"

        # Standard output into a pipe; standard input from a pipe.
        "${XPMTOOL[@]}" convert --to "$f" "$in" - 2>_stderr | cat >"piped.$f"
        expect_same "piped.$f" "$(reference "${in%.*}.$f" "$f")" "- to a pipe, $f"
        cat "$in" | "${XPMTOOL[@]}" convert - "stdin.$f" 2>_stderr
        expect_same "stdin.$f" "$(reference "stdin.$f" "$f")" "- from a pipe, $f"

        # An existing file: replaced.
        printf 'old\n' >"old.$f"
        tool convert --to "$f" "$in" "old.$f"
        expect_rc 0 "existing $f"
        expect_same "old.$f" "$(reference "old.$f" "$f")" "existing $f"

        [ "$native" = 1 ] || continue

        # An existing private file keeps its mode; a new one gets the umask's.
        printf 'old\n' >"private.$f"
        chmod 600 "private.$f"
        tool convert --to "$f" "$in" "private.$f"
        expect_same "private.$f" "$(reference "private.$f" "$f")" "mode 600 $f"
        mode=$(stat -c %a "private.$f")
        [ "$mode" = 600 ] && ok || bad "mode 600 $f: mode is now $mode"
        (umask 077 && "${XPMTOOL[@]}" convert --to "$f" "$in" "umask.$f" 2>/dev/null)
        mode=$(stat -c %a "umask.$f")
        [ "$mode" = 600 ] && ok || bad "new $f under umask 077: mode $mode"

        # A symbolic link to an existing file: the link stays, the file it
        # names gets the image.
        mkdir -p real
        printf 'old\n' >"real/target.$f"
        ln -sf "real/target.$f" "link.$f"
        tool convert --to "$f" "$in" "link.$f"
        expect_rc 0 "link $f"
        expect_kind "link.$f" -L "link $f"
        expect_same "real/target.$f" "$(reference "link.$f" "$f")" "link $f"

        # A dangling link: the file it names is created.
        ln -sf "real/missing.$f" "dangling.$f"
        tool convert --to "$f" "$in" "dangling.$f"
        expect_rc 0 "dangling link $f"
        expect_kind "dangling.$f" -L "dangling link $f"
        expect_same "real/missing.$f" "$(reference "dangling.$f" "$f")" "dangling link $f"

        # A FIFO with a reader: the reader gets the whole image.
        mkfifo "fifo.$f"
        read_fifo "fifo.$f" "from-fifo.$f"
        tool convert --to "$f" "$in" "fifo.$f"
        wait $reader
        expect_rc 0 "FIFO $f"
        expect_kind "fifo.$f" -p "FIFO $f"
        expect_same "from-fifo.$f" "$(reference "fifo.$f" "$f")" "FIFO $f"

        # A listening local socket: connected to and sent the image.
        if command -v python3 >/dev/null; then
            serve_socket "sock.$f" "from-sock.$f"
            tool convert --to "$f" "$in" "sock.$f"
            wait $server
            expect_rc 0 "socket $f"
            expect_kind "sock.$f" -S "socket $f"
            expect_same "from-sock.$f" "$(reference "sock.$f" "$f")" "socket $f"
        fi

        # A copy of the null device, made here: still a device afterwards.
        if [ "$(id -u)" = 0 ] && mknod "null.$f" c 1 3 2>/dev/null; then
            tool convert --to "$f" "$in" "null.$f"
            expect_rc 0 "device $f"
            expect_kind "null.$f" -c "device $f"
        fi

        # Inputs that cannot be read twice: a FIFO and a process substitution.
        mkfifo "in-fifo.$f"
        (cat "$in" >"in-fifo.$f" &)
        tool convert --to "$f" "in-fifo.$f" "from-in-fifo.$f"
        expect_rc 0 "IN is a FIFO, $f"
        expect_same "from-in-fifo.$f" "$(reference "from-in-fifo.$f" "$f")" "IN is a FIFO, $f"
        "${XPMTOOL[@]}" convert --to "$f" <(cat "$in") "substituted.$f" 2>_stderr
        expect_same "substituted.$f" "$(reference "substituted.$f" "$f")" "IN is <(cat), $f"
    done

    # info and dump read "-" and inputs that cannot be read twice as well
    # (dump opens its file twice: info, then load).
    "${XPMTOOL[@]}" dump sun.xpm >dump-file.json 2>_stderr
    cat sun.xpm | "${XPMTOOL[@]}" dump - >dump-stdin.json 2>_stderr
    expect_same dump-stdin.json dump-file.json "dump -"
    cat sun.xpm | "${XPMTOOL[@]}" info - >info-stdin.txt 2>_stderr
    "${XPMTOOL[@]}" info sun.xpm >info-file.txt 2>_stderr
    expect_same info-stdin.txt info-file.txt "info -"
    if [ "$native" = 1 ]; then
        "${XPMTOOL[@]}" dump <(cat sun.xpm) >dump-substituted.json 2>_stderr
        expect_same dump-substituted.json dump-file.json "dump <(cat)"
    fi

    # Many blocks: the rows streamed into a file (stored bottom-up, top row
    # first) and the same BMP written in order to a pipe.
    noisy_xpm 2048 >noisy.xpm
    tool convert noisy.xpm noisy.bmp
    expect_rc 0 "noisy.bmp"
    "${XPMTOOL[@]}" convert --to bmp noisy.xpm - 2>_stderr | cat >noisy-piped.bmp
    expect_same noisy.bmp noisy-piped.bmp "noisy.bmp, streamed and in order"
    size=$(wc -c <noisy.bmp)
    [ "$size" = $((54 + 64 * 4 + 1024 * 2048)) ] && ok || bad "noisy.bmp has $size bytes"
    # BMP to BMP: the rows come from the reader top row first, into a file
    # and, held until the last, into a pipe.
    tool convert noisy.bmp copied.bmp
    expect_same copied.bmp noisy.bmp "BMP to BMP"
    "${XPMTOOL[@]}" convert --to bmp noisy.bmp - 2>_stderr | cat >copied-piped.bmp
    expect_same copied-piped.bmp noisy.bmp "BMP to BMP into a pipe"

    emulator=("${XPMTOOL[@]:0:${#XPMTOOL[@]}-1}")
    if [ "$native" = 0 ] && [ ${#emulator[@]} -gt 0 ]; then
        # Windows: a replaced file keeps its attributes (the system
        # attribute here, which Wine stores).
        attributes() { "${emulator[@]}" cmd /c attrib "$1" 2>/dev/null | tr -d '\r' | cut -c1-11; }
        printf 'old\n' >attrib.bmp
        "${emulator[@]}" cmd /c attrib +s attrib.bmp >/dev/null 2>&1
        # A read-only file is refused and left as it was.
        printf 'old\n' >readonly.bmp
        "${emulator[@]}" cmd /c attrib +r readonly.bmp >/dev/null 2>&1
        if [[ "$(attributes readonly.bmp)" == *R* ]]; then
            tool convert sun.xpm readonly.bmp
            expect_rc 1 "read-only file"
            expect_err_has "readonly.bmp: cannot write: permission denied" "read-only file"
            expect_text readonly.bmp old "read-only file"
        fi
        if [[ "$(attributes attrib.bmp)" == *S* ]]; then
            tool convert sun.xpm attrib.bmp
            expect_same attrib.bmp "$data/sun.bmp" "attributes kept"
            [[ "$(attributes attrib.bmp)" == *S* ]] && ok || bad "attributes kept: now '$(attributes attrib.bmp)'"
        fi
    fi
    if [ "$native" = 1 ]; then
        # Owner and group carry over where the process may set them.
        if [ "$(id -u)" = 0 ]; then
            printf 'old\n' >owned.bmp
            chown 65534:65534 owned.bmp
            tool convert sun.xpm owned.bmp
            owner=$(stat -c %u:%g owned.bmp)
            [ "$owner" = 65534:65534 ] && ok || bad "owner of a replaced file: $owner"
        fi
        # A second hard link keeps the old content: the name is given a new file.
        printf 'old\n' >linked.bmp
        ln linked.bmp other-name.bmp
        tool convert sun.xpm linked.bmp
        expect_same linked.bmp "$data/sun.bmp" "hard link"
        expect_text other-name.bmp old "hard link, other name"
    fi
    expect_no_leftovers "kinds"
    ;;

failures)
    # A conversion that fails: nothing replaced, nothing created, whatever OUT is.
    umask 022
    for f in $formats; do
        printf 'keep\n' >"kept.$f"
        tool convert --to "$f" truncated.xpm "kept.$f"
        expect_rc 1 "existing $f"
        expect_text "kept.$f" keep "existing $f"
        tool convert --to "$f" truncated.xpm "new.$f"
        expect_no_file "new.$f" "new $f"
        "${XPMTOOL[@]}" convert --to "$f" truncated.xpm - 2>_stderr | cat >"piped.$f"
        [ ! -s "piped.$f" ] && ok || bad "- to a pipe, $f: the small failed image left bytes"
        printf 'not an image' | "${XPMTOOL[@]}" convert - "stdin.$f" 2>_stderr
        expect_no_file "stdin.$f" "- from a pipe, $f"

        [ "$native" = 1 ] || continue
        mkdir -p real
        printf 'keep\n' >"real/target.$f"
        ln -sf "real/target.$f" "link.$f"
        ln -sf "real/missing.$f" "dangling.$f"
        tool convert --to "$f" truncated.xpm "link.$f"
        expect_kind "link.$f" -L "link $f"
        expect_text "real/target.$f" keep "link $f"
        tool convert --to "$f" truncated.xpm "dangling.$f"
        expect_no_file "real/missing.$f" "dangling link $f"
        # The FIFO's reader sees the end; the FIFO stays.
        mkfifo "fifo.$f"
        read_fifo "fifo.$f" "from-fifo.$f"
        tool convert --to "$f" truncated.xpm "fifo.$f"
        wait $reader
        reader_rc=$?
        expect_rc 1 "FIFO $f"
        [ "$reader_rc" = 0 ] && ok || bad "FIFO $f: the reader was not released ($reader_rc)"
        expect_kind "fifo.$f" -p "FIFO $f"
        if [ "$(id -u)" = 0 ] && mknod "null.$f" c 1 3 2>/dev/null; then
            tool convert --to "$f" truncated.xpm "null.$f"
            expect_rc 1 "device $f"
            expect_kind "null.$f" -c "device $f"
        fi
    done

    # Failing part-way into a pipe: what went out is reported, and the
    # figure is what the reader got. A tall image whose rows end early.
    noisy_xpm 1800 >cut.xpm
    if [ "$HAS_PNG" = 1 ]; then
        "${XPMTOOL[@]}" convert --to png cut.xpm - 2>_stderr | cat >cut.png
        got=$(wc -c <cut.png)
        expect_err_has "xpmtool: standard output: wrote $got bytes before the conversion failed" "part-way into a pipe"
        [ "$got" -gt 262144 ] && ok || bad "part-way into a pipe: only $got bytes went out"
    fi
    expect_no_leftovers "failures"
    ;;

usage)
    tool convert sun.xpm -
    expect_rc 2 "- without --to"
    expect_err_has "standard output ('-') needs --to FORMAT" "- without --to"
    tool convert --to bmp -d - sun.xpm
    expect_rc 2 "-d -"
    tool convert --to bmp -d out - sun.xpm
    expect_rc 2 "- with -d"
    expect_no_file out/-.bmp "- with -d"
    ;;

stdin)
    # The private copy of standard input: mode 600 in a folder of mode 700
    # under TMPDIR, gone after the conversion and after SIGTERM, which also
    # removes the temporary folder beside OUT and leaves OUT as it was.
    cat sun.xpm | "${XPMTOOL[@]}" convert - done.bmp 2>_stderr
    expect_same done.bmp "$data/sun.bmp" "- from a pipe"
    expect_no_leftovers "after a conversion from -"
    mkfifo feed
    (cat sun.xpm && exec sleep 30) >feed 2>/dev/null &
    feeder=$!
    printf 'keep\n' >kept.bmp
    "${XPMTOOL[@]}" convert - kept.bmp <feed 2>/dev/null &
    pid=$!
    copy=
    for _ in $(seq 100); do
        copy=$(find tmp -path "tmp/xpmtool-*" -type f | head -1)
        [ -n "$copy" ] && [ -s "$copy" ] && break
        sleep 0.1
    done
    beside=$(find . -maxdepth 1 -name '.xpmtool-*' | head -1)
    [ -n "$beside" ] && ok || bad "no temporary folder beside OUT while reading -"
    if [ -n "$copy" ]; then
        [ "$(stat -c %a "$copy")" = 600 ] && ok || bad "copy of stdin: mode $(stat -c %a "$copy")"
        [ "$(stat -c %a "$(dirname "$copy")")" = 700 ] && ok || bad "folder of the copy: mode not 700"
    else
        bad "no copy of stdin appeared under TMPDIR"
    fi
    kill -TERM $pid
    wait $pid
    rc=$?
    kill $feeder 2>/dev/null
    wait $feeder 2>/dev/null
    expect_rc 143 "SIGTERM while reading -"
    expect_text kept.bmp keep "SIGTERM while reading -"
    expect_no_leftovers "SIGTERM while reading -"
    # Every signal that ends the process removes what it was making. (Job
    # control: a background job would otherwise start with INT and QUIT
    # ignored, which xpmtool leaves ignored.)
    set -m
    ulimit -c 0
    for sig in QUIT ALRM USR1 USR2 XCPU HUP INT; do
        (cat sun.xpm && exec sleep 30) >feed 2>/dev/null &
        feeder=$!
        "${XPMTOOL[@]}" convert - kept.bmp <feed 2>/dev/null &
        pid=$!
        for _ in $(seq 100); do
            [ -n "$(find tmp -path "tmp/xpmtool-*" -type f -size +0)" ] && break
            sleep 0.05
        done
        kill -s $sig $pid
        wait $pid
        rc=$?
        kill $feeder 2>/dev/null
        wait $feeder 2>/dev/null
        expect_rc $((128 + $(kill -l $sig))) "SIG$sig while reading -"
        expect_text kept.bmp keep "SIG$sig while reading -"
        expect_no_leftovers "SIG$sig while reading -"
    done
    set +m
    ;;

batch)
    # Names there at the start of a batch take the rules above; a name that
    # something takes while the batch runs (here while the batch waits for
    # its first input, a FIFO), before its own conversion begins, is not
    # replaced blindly either: a file keeps its mode, a FIFO is written in
    # place, a link's target is replaced, a folder is refused.
    umask 022
    for f in $formats; do
        in=$(input_for "$f")
        ie=${in##*.}
        rm -rf b
        mkdir -p b/out
        mkfifo "b/hold.$ie"
        names="old pipe link dir late latepipe latelink latedir"
        for n in $names; do cp "$in" "b/$n.$ie"; done
        printf 'old\n' >"b/out/old.$f"
        chmod 640 "b/out/old.$f"
        mkfifo "b/out/pipe.$f"
        read_fifo "b/out/pipe.$f" "b/pipe.copy"
        early_reader=$reader
        printf 'old\n' >"b/target-link.$f"
        ln -s "../target-link.$f" "b/out/link.$f"
        mkdir "b/out/dir.$f"
        inputs=("b/hold.$ie")
        for n in $names; do inputs+=("b/$n.$ie"); done
        "${XPMTOOL[@]}" convert -q --to "$f" -d b/out "${inputs[@]}" </dev/null 2>_stderr &
        pid=$!
        wait_for_kept_folder b/out
        printf 'old\n' >"b/out/late.$f"
        chmod 600 "b/out/late.$f"
        mkfifo "b/out/latepipe.$f"
        read_fifo "b/out/latepipe.$f" "b/latepipe.copy"
        late_reader=$reader
        printf 'old\n' >"b/target-latelink.$f"
        ln -s "../target-latelink.$f" "b/out/latelink.$f"
        mkdir "b/out/latedir.$f"
        cat "$in" >"b/hold.$ie"
        wait $pid
        rc=$?
        wait $early_reader $late_reader
        expect_rc 1 "batch $f"
        expect_err_has "b/out/dir.$f: cannot write: it is a folder" "batch $f, folder at the start"
        expect_err_has "b/out/latedir.$f: cannot write: it is a folder" "batch $f, folder made meanwhile"
        for n in hold old late; do
            expect_same "b/out/$n.$f" "$(reference "$n.$f" "$f")" "batch $f, $n"
        done
        expect_text <(stat -c %a "b/out/old.$f") 640 "batch $f, mode of a file there at the start"
        expect_text <(stat -c %a "b/out/late.$f") 600 "batch $f, mode of a file made meanwhile"
        for n in pipe latepipe; do
            expect_kind "b/out/$n.$f" -p "batch $f, $n"
            expect_same "b/$n.copy" "$(reference "$n.$f" "$f")" "batch $f, what the FIFO $n got"
        done
        for n in link latelink; do
            expect_kind "b/out/$n.$f" -L "batch $f, $n"
            expect_same "b/target-$n.$f" "$(reference "$n.$f" "$f")" "batch $f, target of $n"
        done
        expect_no_leftovers "batch $f"
    done
    # One temporary folder beside a folder however OUT is reached: an OUT
    # that is there already is finished in the folder the process made
    # there, not in a second one beside the same folder. Looked at while
    # the batch waits for its input, a FIFO.
    rm -rf b
    mkdir -p b/out
    mkfifo b/held.bmp
    printf 'old\n' >b/out/held.xpm
    "${XPMTOOL[@]}" convert -q --to xpm -d b/out b/held.bmp </dev/null 2>_stderr &
    pid=$!
    wait_for_kept_folder b/out
    sleep 0.3
    beside=$(find b/out -maxdepth 1 -name '.xpmtool-*' | wc -l)
    cat sun.bmp >b/held.bmp
    wait $pid
    rc=$?
    expect_rc 0 "batch over an OUT that is there"
    [ "$beside" -eq 1 ] && ok || bad "batch over an OUT that is there: $beside temporary folders beside b/out"
    expect_same b/out/held.xpm "$(reference held.xpm xpm)" "batch over an OUT that is there"
    expect_no_leftovers "batch over an OUT that is there"
    ;;

flush)
    # Replacing a file: its data reaches storage before the rename, and the
    # folder's entry after it.
    if ! command -v strace >/dev/null; then
        echo "strace not found: skipped"
    else
        printf 'old\n' >flushed.bmp
        strace -f -o _trace -e trace=fsync,fdatasync,rename,renameat,renameat2 \
            "${XPMTOOL[@]}" convert sun.xpm flushed.bmp 2>_stderr
        expect_same flushed.bmp "$data/sun.bmp" "flushed.bmp"
        order=$(sed -n 's/^[0-9]* *\(fsync\|fdatasync\|rename[a-z0-9]*\)(.*/\1/p' _trace | tr '\n' ' ')
        case "$order" in
        "fsync rename fsync " | "fsync renameat fsync " | "fsync renameat2 fsync ") ok ;;
        *) bad "flush order is: $order" ;;
        esac
    fi
    ;;

system)
    # OUT is opened by the system, as a shell's redirection opens it: what
    # the open gives decides. Run as the test's user and, as root, again as
    # an unprivileged one (nobody), whose rights the system checks.
    system_checks
    if [ "$(id -u)" = 0 ] && command -v runuser >/dev/null && id nobody >/dev/null 2>&1; then
        # The source and build trees may sit where nobody cannot reach them
        # (under /root, say), so nobody runs a copy of the script, its data
        # and the tool with the libraries it loads, in a private folder.
        user=$(mktemp -d "${XPM_SYSTEM_TMPDIR:-/tmp}/xpmtool-output-user.XXXXXX") || exit 1
        trap 'rm -rf "$user"' EXIT
        mkdir -p "$user/src/tests" "$user/bin" "$user/w"
        cp "$src/tests/tool_output_test.sh" "$user/src/tests/"
        cp -r "$data" "$user/src/tests/tool_data"
        cp -r "$samples" "$user/src/samples"
        tool_bin=${XPMTOOL[${#XPMTOOL[@]} - 1]}
        cp "$tool_bin" "$(dirname "$tool_bin")"/lib*.so* "$user/bin/"
        ldd "$tool_bin" | awk '$3 ~ /libxpmfilter-kernel/ { print $3 }' | xargs -r cp -t "$user/bin/"
        chmod -R a+rX "$user"
        chown -R nobody "$user/w"
        mkdir -m 1777 "$user/sticky"
        printf 'old\n' >"$user/sticky/theirs.bmp"
        chmod 666 "$user/sticky/theirs.bmp"
        runuser -u nobody -- env TMPDIR= LD_LIBRARY_PATH="$user/bin" XPMTOOL_TEST_HAS_PNG="$HAS_PNG" \
            XPM_TEST_STICKY="$user/sticky" \
            bash "$user/src/tests/tool_output_test.sh" system-user "$user/src" "$user/w/w" 1 \
            "${XPMTOOL[@]:0:${#XPMTOOL[@]}-1}" "$user/bin/$(basename "$tool_bin")"
        [ $? -eq 0 ] && ok || bad "as nobody: see above"
    fi
    ;;

system-user)
    system_checks
    ;;

faults)
    # Where OUT once went astray. First: a name that was free when the
    # conversion began and that a link takes while it waits for its input
    # (a FIFO) is not followed: the link and the file it names stay.
    umask 022
    mkdir shared private
    printf 'victim\n' >private/victim.bmp
    mkfifo slow.xpm
    "${XPMTOOL[@]}" convert slow.xpm shared/out.bmp </dev/null 2>_raw_stderr &
    pid=$!
    wait_for_kept_folder shared
    ln -s ../private/victim.bmp shared/out.bmp
    cat sun.xpm >slow.xpm
    wait $pid
    rc=$?
    tr -d '\r' <_raw_stderr >_stderr
    expect_rc 1 "a link planted at a new OUT"
    expect_err_has "shared/out.bmp: cannot put the finished file in place: something else has taken its name meanwhile" \
        "a link planted at a new OUT"
    expect_text private/victim.bmp victim "a link planted at a new OUT, its target"
    expect_kind shared/out.bmp -L "a link planted at a new OUT"

    # A working folder deeper than the system's longest path: a link is
    # still replaced beside its target, and new files are made, whatever
    # the output (the module's save too).
    xpm_reference=$work/$(reference new.xpm xpm)
    step=$(printf 'd%.0s' $(seq 200))
    (
        for _ in $(seq 25); do mkdir "$step" && cd "$step" || exit 1; done
        mkdir real
        printf 'old\n' >real/target.bmp
        ln -s real/target.bmp link.bmp
        tool convert "$work/sun.xpm" link.bmp
        expect_rc 0 "a link in a deep folder"
        expect_kind link.bmp -L "a link in a deep folder"
        expect_same real/target.bmp "$data/sun.bmp" "a link in a deep folder"
        tool convert "$work/sun.bmp" new.xpm
        expect_rc 0 "a new XPM in a deep folder"
        expect_same new.xpm "$xpm_reference" "a new XPM in a deep folder"
        left=$(find . -name '.xpmtool-*')
        [ -z "$left" ] && ok || bad "a deep folder: left behind: $left"
        echo "$passed $failed" >"$work/deep-counts"
    )
    read -r passed failed <deep-counts
    expect_no_leftovers "faults"
    ;;

stdout)
    # Standard output that cannot take the results: a full device and a
    # closed descriptor give "write error" and status 1; a reader that goes
    # away ends the command quietly (as SIGPIPE ends it).
    # The full device is a node of its own in the work folder, which only
    # root can make: other users check the closed descriptor alone.
    targets=closed
    if [ "$(id -u)" = 0 ] && mknod full c 1 7 2>/dev/null; then
        targets="full closed"
    else
        echo "note: no full device could be made here; only a closed stdout is checked"
    fi
    mkdir many
    for i in $(seq 3000); do ln sun.xpm "many/s$i.xpm"; done
    while IFS='|' read -r what command; do
        for target in $targets; do
            if [ $target = full ]; then
                eval "\"\${XPMTOOL[@]}\" $command" >full 2>_stderr
            else
                eval "\"\${XPMTOOL[@]}\" $command" >&- 2>_stderr
            fi
            rc=$?
            expect_rc 1 "$what into a $target stdout"
            expect_err_has "xpmtool: write error: " "$what into a $target stdout"
        done
    done <<'TABLE'
check|check sun.xpm
dump|dump sun.xpm
info|info sun.xpm
--help|--help
convert --help|convert --help
--version|--version
TABLE
    noisy_xpm 2048 >noisy.xpm
    while IFS='|' read -r what command; do
        [[ $what == *PNG* && $HAS_PNG != 1 ]] && continue
        eval "\"\${XPMTOOL[@]}\" $command" 2>_stderr | head -c 10 >/dev/null
        rc=${PIPESTATUS[0]}
        expect_rc 141 "$what into a pipe closed early"
        [ ! -s _stderr ] && ok || bad "$what into a pipe closed early: $(head -c 300 _stderr)"
    done <<'TABLE'
convert to BMP|convert --to bmp noisy.xpm -
convert to PNG|convert --to png noisy.xpm -
convert to XPM|convert --to xpm noisy.xpm -
check|check many/*.xpm
check -j 4|check -j 4 many/*.xpm
TABLE
    expect_no_leftovers "stdout"
    ;;

nolinks)
    # A file system without hard links that cannot refuse to replace in a
    # move (vfat, exFAT, some FUSE ones; given by a preloaded library): a new
    # OUT is still made, and a name taken while the batch runs is still not
    # replaced blindly (the file there keeps its mode).
    preload=${XPMTOOL_TEST_NO_HARD_LINKS:?}
    # The library is in force: a link cannot be made under it.
    LD_PRELOAD="$preload" ln sun.xpm linked.xpm 2>/dev/null
    expect_no_file linked.xpm "a link under the preloaded library"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
    for f in $formats; do
        in=$(input_for "$f")
        ie=${in##*.}
        LD_PRELOAD="$preload" tool convert --to "$f" "$in" "new.$f"
        expect_rc 0 "new OUT, $f"
        expect_same "new.$f" "$(reference "new.$f" "$f")" "new OUT, $f"
        rm -rf b
        mkdir -p b/out
        mkfifo "b/hold.$ie"
        cp "$in" "b/late.$ie"
        LD_PRELOAD="$preload" "${XPMTOOL[@]}" convert -q --to "$f" -d b/out "b/hold.$ie" \
            "b/late.$ie" </dev/null 2>_stderr &
        pid=$!
        wait_for_kept_folder b/out
        printf 'old\n' >"b/out/late.$f"
        chmod 600 "b/out/late.$f"
        cat "$in" >"b/hold.$ie"
        wait $pid
        rc=$?
        expect_rc 0 "batch $f"
        for n in hold late; do
            expect_same "b/out/$n.$f" "$(reference "$n.$f" "$f")" "batch $f, $n"
        done
        expect_text <(stat -c %a "b/out/late.$f") 600 "batch $f, mode of a file made meanwhile"
    done
    expect_no_leftovers "nolinks"
    ;;

names)
    # Names beyond ASCII (UTF-8 here; UTF-16 at the Windows system calls):
    # the files get exactly these names, as input, output and in a batch.
    # Wine maps names to the file system by the locale's character set, so
    # the test does not depend on the caller's locale (none, in a bare root).
    export LC_ALL=C.UTF-8
    for name in "café" "пример" "日本語"; do
        cp sun.xpm "$name.xpm"
        for f in $formats; do
            tool convert --to "$f" "$name.xpm" "$name-out.$f"
            expect_rc 0 "$name to $f"
            [ -s "$name-out.$f" ] && ok || bad "$name to $f: no file named $name-out.$f"
        done
        expect_same "$name-out.bmp" "$data/sun.bmp" "$name to BMP"
        tool convert "$name-out.bmp" "$name-back.bmp"
        expect_same "$name-back.bmp" "$data/sun.bmp" "$name BMP to BMP"
        "${XPMTOOL[@]}" check "$name.xpm" 2>_stderr | tr -d '\r' >_stdout
        expect_text _stdout "$name.xpm: ok (24 x 24, 8 bits per pixel, 5 colors)" "check $name"
    done
    tool convert --to bmp -d "sortie-é" -j 2 café.xpm пример.xpm 日本語.xpm
    expect_rc 0 "a batch of such names"
    for name in "café" "пример" "日本語"; do
        expect_same "sortie-é/$name.bmp" "$data/sun.bmp" "a batch of such names, $name"
    done
    if [ "$native" = 0 ]; then
        # Windows' null device.
        tool convert --to bmp sun.xpm NUL
        expect_rc 0 "NUL"
        left=$(ls | grep -ix 'nul' || true)
        [ -z "$left" ] && ok || bad "NUL: a file $left was made"
    fi
    expect_no_leftovers "names"
    ;;

*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
