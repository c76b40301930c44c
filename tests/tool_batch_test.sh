#!/bin/bash
# xpmtool's batches from the outside: signals to the parent, a closed
# stderr, temporary folders, and what a terminal shows (natively only).
#
#   tool_batch_test.sh CASE SOURCE_DIR WORK_DIR XPMTOOL
#
# Prints one line per failed check and ends with "N passed, N failed".
set -u
case_name=$1
src=$2
work=$3
XPMTOOL=$4

passed=0
failed=0
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
data="$src/tests/tool_data"
samples="$src/samples"
truncated_message="load failed: the pixel data ends early or uses an undefined key (FLT_ERR_READ, -7)"

ok() { passed=$((passed + 1)); }
bad() {
    failed=$((failed + 1))
    echo "FAILED [$case_name] $*"
}
check() { if eval "$1"; then ok; else bad "$2"; fi; }

# Processes that carry this run's tag in their environment: xpmtool and
# every worker it started, and nothing of other runs.
tag="xpmtool-batch-test-$$-$RANDOM"
tagged_processes() {
    local f
    for f in /proc/[0-9]*/environ; do
        grep -qsz "^XPMTOOL_TEST_TAG=$tag\$" "$f" && echo "${f//[^0-9]/}"
    done
}

# Waits (up to 10 s) until the processes have stopped: a stop signal is
# only on its way when kill returns, and a process in the middle of a system
# call (an fsync on a busy disk) stops only when it returns. Fails when one
# is still running.
wait_stopped() {
    local pid state
    for _ in $(seq 1 1000); do
        local running=0
        for pid in "$@"; do
            state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
            [ -n "$state" ] && [ "$state" != T ] && [ "$state" != t ] && [ "$state" != Z ] && running=1
        done
        [ $running -eq 0 ] && return 0
        sleep 0.01
    done
    return 1
}

# The parent's worker processes, once all $2 of them have started (nothing
# before: a worker started after the others were frozen would go on
# converting).
all_workers() {
    local list
    list=$(pgrep -P "$1")
    [ "$(printf '%s\n' "$list" | grep -c .)" -eq "$2" ] && echo $list
}

# The first of the workers after $1 that has an output for folder $1 under
# way: a file open in a temporary folder there, or an unnamed one in the
# folder itself.
writing() {
    local folder pid link
    folder=$(cd "$1" 2>/dev/null && pwd -P) || return 0
    shift
    for pid in "$@"; do
        for link in /proc/"$pid"/fd/*; do
            case "$(readlink "$link" 2>/dev/null)" in
            "$folder"/.xpmtool-*/* | "$folder/#"*)
                echo "$pid"
                return 0
                ;;
            esac
        done
    done
}

# Freezes (kill -STOP) the 4 workers of parent $1 at a moment when one of
# them has an output for folder $2 under way: sets `workers` to them and
# `caught` to the one writing. Fails, the workers running on, when none is
# caught in time.
freeze_in_conversion() {
    caught=""
    for _ in $(seq 1 2000); do
        workers=$(all_workers "$1" 4)
        if [ -n "$workers" ]; then
            kill -STOP $workers 2>/dev/null
            if wait_stopped $workers; then
                caught=$(writing "$2" $workers)
                [ -n "$caught" ] && return 0
            fi
            kill -CONT $workers 2>/dev/null
        fi
        sleep 0.005
    done
    return 1
}

# Waits (up to 10 s) until signal $1 is pending for each of the (stopped)
# processes that follow: the parent has passed it on.
wait_pending() {
    local number=$1 pid mask
    shift
    for _ in $(seq 1 1000); do
        local missing=0
        for pid in "$@"; do
            mask=$(sed -n 's/^ShdPnd:\t*//p' "/proc/$pid/status" 2>/dev/null) || continue
            [ -z "$mask" ] && continue
            (((0x$mask >> (number - 1)) & 1)) || missing=1
        done
        [ $missing -eq 0 ] && return 0
        sleep 0.01
    done
}

case "$case_name" in
signals)
    # One XPM under many names, converted to PNG: pixels that do not
    # compress keep each conversion busy in its own process for a good part
    # of a second, so that a worker is caught in the middle of one, however
    # fast the machine.
    python3 - <<'EOF'
import random
random.seed(7)
w, h = 1500, 1500
rows = ['"' + "".join(random.choice(".#o+") for _ in range(w)) + '"' for _ in range(64)]
with open("big.xpm", "w") as f:
    f.write('/* XPM */\nstatic char *big[] = {\n"%d %d 4 1",\n' % (w, h))
    f.write('". c #000000",\n"# c #FF0000",\n"o c #00FF00",\n"+ c #0000FF",\n')
    f.write(",\n".join(rows[y % 64] for y in range(h)) + "\n};\n")
EOF
    inputs=()
    for i in $(seq 1 24); do
        ln big.xpm "big$i.xpm"
        inputs+=("big$i.xpm")
    done
    "$XPMTOOL" convert -q big.xpm big.png
    check "[ -s big.png ]" "big.xpm converted alone"
    # Job control: a background job of a script would otherwise start with
    # INT ignored, and xpmtool leaves an ignored signal ignored.
    set -m
    for sig in TERM INT HUP; do
        out="out-$sig"
        XPMTOOL_TEST_TAG=$tag "$XPMTOOL" convert -q --to png -d "$out" -j 4 "${inputs[@]}" \
            2>"stderr-$sig" </dev/null &
        parent=$!
        # Freeze the workers at a moment when one of them is in the middle
        # of a conversion (writing its output), then signal the
        # parent, then let the workers go on: a worker that was not passed
        # the signal would finish its file now.
        frozen=0
        freeze_in_conversion "$parent" "$out" && frozen=1
        check "[ $frozen -eq 1 ]" "-j 4, SIG$sig: no worker was caught in a conversion"
        converted=$(ls -A "$out" | grep -c '\.png$')
        kill -s "$sig" "$parent"
        wait_pending "$(kill -l "$sig")" $workers
        kill -CONT $workers 2>/dev/null
        wait "$parent"
        rc=$?
        check "[ $rc -eq $((128 + $(kill -l "$sig"))) ]" "-j 4, SIG$sig: exit status $rc, not the signal's"
        left=$(tagged_processes)
        check "[ -z \"$left\" ]" "-j 4, SIG$sig: workers outlived the parent: $left"
        before=$(ls -A "$out" | sort)
        sleep 1
        after=$(ls -A "$out" | sort)
        check "[ \"$before\" = \"$after\" ]" "-j 4, SIG$sig: output appeared after the parent ended"
        check "[ -z \"\$(find . -name '.xpmtool-*')\" ]" "-j 4, SIG$sig: partial output left behind"
        # No conversion under way when the signal came was finished.
        count=$(ls -A "$out" | grep -c '\.png$')
        check "[ $count -eq $converted ]" "-j 4, SIG$sig: $converted files converted at the signal, $count after"
        # Whatever was finished is whole.
        for f in "$out"/*.png; do
            [ -e "$f" ] || continue
            check "cmp -s '$f' big.png" "-j 4, SIG$sig: $f is not whole"
        done
        check "[ ! -s stderr-$sig ]" "-j 4, SIG$sig: messages: $(head -c 300 "stderr-$sig")"
    done
    # HUP ignored from the start (as under nohup) stays ignored: the batch
    # runs to its end.
    (
        trap '' HUP
        exec "$XPMTOOL" convert -q --to png -d out-nohup -j 4 "${inputs[@]:0:8}" </dev/null
    ) &
    parent=$!
    for _ in $(seq 1 1000); do
        [ -n "$(find out-nohup -maxdepth 1 -name '.xpmtool-*' 2>/dev/null | head -1)" ] && break
        sleep 0.01
    done
    kill -s HUP "$parent"
    wait "$parent"
    rc=$?
    check "[ $rc -eq 0 ]" "-j 4, HUP ignored: exit status $rc"
    count=$(ls -A out-nohup | grep -c '\.png$')
    check "[ $count -eq 8 ]" "-j 4, HUP ignored: $count of 8 files converted"
    # A worker killed outright: its file is reported as not converted, the
    # other workers convert the rest, the status is 1.
    "$XPMTOOL" convert -q --to png -d out-kill -j 4 "${inputs[@]}" 2>stderr-kill </dev/null &
    parent=$!
    freeze_in_conversion "$parent" out-kill
    victim=$caught
    check "[ -n '$victim' ]" "-j 4, a worker killed: none was caught in a conversion"
    kill -KILL "$victim"
    kill -CONT $workers 2>/dev/null
    wait "$parent"
    rc=$?
    check "[ $rc -eq 1 ]" "-j 4, a worker killed: exit status $rc, expected 1"
    lost=$(sed -n 's/^xpmtool: \(big[0-9]*\.xpm\): its worker process ended before finishing it (signal 9)$/\1/p' stderr-kill)
    check "[ -n '$lost' ] && [ ! -e 'out-kill/${lost%.xpm}.png' ]" \
        "-j 4, a worker killed: its file is not reported: $(head -c 300 stderr-kill)"
    check "grep -qx 'xpmtool: 1 of ${#inputs[@]} files could not be converted' stderr-kill" \
        "-j 4, a worker killed: no summary: $(head -c 300 stderr-kill)"
    count=$(ls -A out-kill | grep -c '\.png$')
    check "[ $count -eq $((${#inputs[@]} - 1)) ]" "-j 4, a worker killed: $count files converted"
    left=$(find out-kill -name '.xpmtool-*')
    check "[ -z '$left' ]" "-j 4, a worker killed: its partial output was left: $left"
    set +m
    # The parent killed outright cannot pass anything on: its workers are
    # ended with it all the same (on Linux), and remove their outputs. (In
    # the test's own process group: a group of its own would be orphaned,
    # and its stopped workers sent a hang-up, whatever xpmtool does.)
    XPMTOOL_TEST_TAG=$tag "$XPMTOOL" convert -q --to png -d out-orphans -j 4 "${inputs[@]}" \
        2>/dev/null </dev/null &
    parent=$!
    frozen=0
    freeze_in_conversion "$parent" out-orphans && frozen=1
    converted=$(ls -A out-orphans | grep -c '\.png$')
    kill -KILL "$parent"
    wait "$parent" 2>/dev/null
    wait_pending "$(kill -l TERM)" $workers
    kill -CONT $workers 2>/dev/null
    for _ in $(seq 1 200); do
        [ -z "$(tagged_processes)" ] && break
        sleep 0.01
    done
    left=$(tagged_processes)
    check "[ $frozen -eq 1 ] && [ -z \"$left\" ]" "parent killed: workers left: $left"
    sleep 0.5
    count=$(ls -A out-orphans | grep -c '\.png$')
    check "[ $count -eq $converted ]" "parent killed: $converted files at the kill, $count after"
    check "[ -z \"\$(find out-orphans -name '.xpmtool-*')\" ]" "parent killed: partial output left"
    ;;

closed_stderr)
    # stderr is a pipe whose reader is gone before the first message: the
    # messages are lost, the work is not, and the exit status still says a
    # file failed.
    cp "$samples/sun.xpm" "$samples/rgb24.xpm" "$data/truncated.xpm" .
    inputs=()
    for i in 1 2 3 4 5 6; do
        cp sun.xpm "good$i.xpm"
        cp truncated.xpm "bad$i.xpm"
        inputs+=("bad$i.xpm" "good$i.xpm")
    done
    closed_stderr() {
        python3 -c '
import os, subprocess, sys
read_end, write_end = os.pipe()
os.close(read_end)
sys.exit(subprocess.call(sys.argv[1:], stderr=write_end, stdin=subprocess.DEVNULL))
' "$@"
    }
    for jobs in 1 4; do
        closed_stderr "$XPMTOOL" convert --to bmp -d "out$jobs" -j "$jobs" "${inputs[@]}"
        rc=$?
        check "[ $rc -eq 1 ]" "-j $jobs, closed stderr, broken files: exit status $rc, expected 1"
        for i in 1 2 3 4 5 6; do
            check "cmp -s out$jobs/good$i.bmp '$data/sun.bmp'" "-j $jobs, closed stderr: good$i.bmp"
            check "[ ! -e out$jobs/bad$i.bmp ]" "-j $jobs, closed stderr: bad$i.bmp exists"
        done
        closed_stderr "$XPMTOOL" convert --to bmp -d "all$jobs" -j "$jobs" good*.xpm rgb24.xpm
        rc=$?
        check "[ $rc -eq 0 ]" "-j $jobs, closed stderr, good files: exit status $rc, expected 0"
        check "cmp -s all$jobs/rgb24.bmp '$data/rgb24.bmp'" "-j $jobs, closed stderr: rgb24.bmp"
    done
    # A pipe on stdout that nobody reads ends info at once, quietly, as
    # SIGPIPE ends a program (status 141 as a shell shows it).
    python3 -c '
import os, subprocess, sys
read_end, write_end = os.pipe()
os.close(read_end)
code = subprocess.call(sys.argv[1:], stdout=write_end, stderr=subprocess.DEVNULL)
sys.exit(128 - code if code < 0 else code)
' "$XPMTOOL" info good1.xpm good2.xpm
    rc=$?
    check "[ $rc -eq 141 ]" "info into a closed pipe: exit status $rc, expected 141"
    ;;

temp_folders)
    # Each process keeps one temporary folder beside the outputs of a
    # destination folder and removes it at its end: none is left after a
    # batch that succeeded, one that failed part-way or one that was
    # stopped by a signal, and a batch makes one per process, not per file.
    cp "$samples/sun.xpm" "$data/truncated.xpm" .
    good=() mixed=()
    for i in $(seq 1 8); do
        cp sun.xpm "good$i.xpm"
        cp truncated.xpm "bad$i.xpm"
        good+=("good$i.xpm")
        mixed+=("good$i.xpm" "bad$i.xpm")
    done
    leftovers() { find . -name '.xpmtool-*' 2>/dev/null | head -3; }
    for jobs in 1 4; do
        # Into a new folder, then again over the files it made.
        for round in new replaced; do
            "$XPMTOOL" convert -q --to bmp -d "ok$jobs" -j "$jobs" "${good[@]}" 2>_stderr </dev/null
            rc=$?
            check "[ $rc -eq 0 ]" "-j $jobs, $round: exit status $rc: $(head -c 300 _stderr)"
            check "cmp -s ok$jobs/good1.bmp '$data/sun.bmp' && cmp -s ok$jobs/good8.bmp '$data/sun.bmp'" \
                "-j $jobs, $round: outputs differ"
            check "[ -z \"\$(leftovers)\" ]" "-j $jobs, $round: left behind: $(leftovers)"
        done
        "$XPMTOOL" convert -q --to bmp -d "mixed$jobs" -j "$jobs" "${mixed[@]}" 2>_stderr </dev/null
        rc=$?
        check "[ $rc -eq 1 ]" "-j $jobs, failures part-way: exit status $rc"
        count=$(ls -A "mixed$jobs" | grep -c '\.bmp$')
        check "[ $count -eq 8 ]" "-j $jobs, failures part-way: $count of 8 files converted"
        check "[ -z \"\$(leftovers)\" ]" "-j $jobs, failures part-way: left behind: $(leftovers)"
    done
    # SIGTERM to the parent in the middle of a batch, once it has a
    # temporary folder. The last input is a FIFO that nothing writes, so
    # the batch cannot end before the signal, however fast it runs.
    for i in $(seq 1 400); do ln sun.xpm "many$i.xpm"; done
    mkfifo never-written.xpm
    for jobs in 1 4; do
        "$XPMTOOL" convert -q --to bmp -d "term$jobs" -j "$jobs" many*.xpm never-written.xpm \
            2>/dev/null </dev/null &
        parent=$!
        for _ in $(seq 1 1000); do
            [ -n "$(find "term$jobs" -maxdepth 1 -name '.xpmtool-*' 2>/dev/null | head -1)" ] && break
            sleep 0.005
        done
        kill -TERM "$parent"
        wait "$parent"
        rc=$?
        check "[ $rc -eq 143 ]" "-j $jobs, SIGTERM: exit status $rc"
        check "[ -z \"\$(leftovers)\" ]" "-j $jobs, SIGTERM: left behind: $(leftovers)"
    done
    # Folders made beside the outputs: one per process that converted.
    if command -v strace >/dev/null; then
        for jobs in 1 4; do
            strace -f -qq -o _trace -e trace=mkdir,mkdirat \
                "$XPMTOOL" convert -q --to bmp -d "traced$jobs" -j "$jobs" "${mixed[@]}" \
                2>/dev/null </dev/null
            made=$(grep -cE 'mkdir(at)?\(([0-9]+, )?"([^"]*/)?\.xpmtool-' _trace)
            processes=$(grep -E 'mkdir(at)?\(([0-9]+, )?"([^"]*/)?\.xpmtool-' _trace | awk '{print $1}' | sort -u | wc -l)
            check "[ $made -ge 1 ] && [ $made -eq $processes ]" \
                "-j $jobs: $made temporary folders made by $processes processes"
            check "[ -z \"\$(leftovers)\" ]" "-j $jobs, traced: left behind: $(leftovers)"
        done
    else
        echo "strace not found: folder count skipped"
    fi
    ;;

terminal)
    # On a terminal (a pty from script): a message erases the progress line
    # and the line comes back after it; names are shown escaped. The first
    # input is a FIFO that the test writes only after 0.6 s, so that the
    # progress line is up (after half a second) however fast the many small
    # files that follow go; the broken file comes last.
    cp "$samples/sun.xpm" .
    name=$(printf 'bad\033[31m\tname.xpm')
    cp "$data/truncated.xpm" "$name"
    mkfifo hold.xpm
    mkdir many
    for i in $(seq 1 3000); do ln sun.xpm "many/sun$i.xpm"; done
    count=3002
    # The typescript holds what the terminal got, stdout and stderr alike.
    script -qec "'$XPMTOOL' convert --to bmp -d out hold.xpm many/*.xpm '$name'" \
        typescript >/dev/null </dev/null &
    session=$!
    sleep 0.6
    cat sun.xpm >hold.xpm
    wait "$session"
    # What the terminal shows at the end, line by line: carriage returns
    # move back over the line, trailing blanks are not seen.
    python3 - typescript raw >shown <<'EOF2'
import sys
data = open(sys.argv[1], "rb").read()
data = data.split(b"\n", 1)[1]                  # "Script started ..."
data = data[: data.rfind(b"\nScript done")]      # "Script done ..."
data = data.replace(b"\r\n", b"\n")              # the terminal's own newline mapping
open(sys.argv[2], "wb").write(data)
lines, line, col = [], [], 0
for ch in data.decode("utf-8", "replace"):
    if ch == "\r":
        col = 0
    elif ch == "\n":
        lines.append("".join(line).rstrip())
        line, col = [], 0
    else:
        if col < len(line):
            line[col] = ch
        else:
            line.append(ch)
        col += 1
if "".join(line).strip():
    lines.append("".join(line).rstrip())
print("\n".join(line for line in lines if line))
EOF2
    escaped='bad\033[31m\tname.xpm'
    printf '%s\n' "xpmtool: $escaped: $truncated_message" \
        "xpmtool: 1 of $count files could not be converted" >expected
    check "cmp -s shown expected" "terminal shows: $(cat -A shown | head -c 400)"
    # The progress line was drawn before the message and again after it.
    check "python3 -c '
import sys
d = open(\"raw\", \"rb\").read()
m = d.index(b\"xpmtool: bad\")
p = b\"converting $count files: \"
sys.exit(0 if p in d[:m] and p in d[m:] else 1)'" \
        "progress line not drawn before and after the message: $(cat -A raw | head -c 400)"
    check "cmp -s out/sun1.bmp '$data/sun.bmp' && cmp -s out/sun3000.bmp '$data/sun.bmp'" \
        "terminal: the good files were not converted"
    # A terminal of 24 columns: the line fits in it, short of the last
    # column, and still ends in its percentage.
    rm -f hold.xpm
    mkfifo hold.xpm
    script -qec "stty cols 24; '$XPMTOOL' convert --to bmp -d narrow hold.xpm many/*.xpm" \
        narrow-typescript >/dev/null </dev/null &
    session=$!
    sleep 0.6
    cat sun.xpm >hold.xpm
    wait "$session"
    check "python3 -c '
import re, sys
d = open(\"narrow-typescript\", \"rb\").read().decode(\"utf-8\", \"replace\")
d = d.split(\"\\n\", 1)[1]
d = d[: d.rfind(\"\\nScript done\")]
drawn = [p for p in re.split(\"[\\r\\n]\", d) if p.startswith(\"xpmtool:\")]
ok = drawn and all(len(p.rstrip()) <= 23 and re.search(\"[0-9]+%\$\", p.rstrip()) for p in drawn)
sys.exit(0 if ok else 1)'" "narrow terminal: $(cat -A narrow-typescript | head -c 400)"
    ;;

names)
    # Names as they appear in messages and in info's output: control
    # characters, the backslash, bytes that are not UTF-8 and C1 controls
    # escaped as ls -b does; printable UTF-8 kept.
    cp "$samples/sun.xpm" .
    while IFS='|' read -r raw shown; do
        name=$(printf "$raw")
        cp sun.xpm "$name"
        "$XPMTOOL" info "$name" sun.xpm >_stdout 2>_stderr
        check "grep -qxF -- '$shown:' _stdout" "info's name for $raw: $(cat -A _stdout | head -1)"
        rm -f -- "$name"
        "$XPMTOOL" info "$name" >_stdout 2>_stderr
        check "grep -qxF -- 'xpmtool: $shown: cannot open: no such file' _stderr" \
            "message's name for $raw: $(cat -A _stderr)"
    done <<'TABLE'
tab\there.xpm|tab\there.xpm
new\nline.xpm|new\nline.xpm
esc\033[2J.xpm|esc\033[2J.xpm
bell\a.xpm|bell\a.xpm
del\177.xpm|del\177.xpm
back\\slash.xpm|back\\slash.xpm
latin1-\351.xpm|latin1-\351.xpm
c1-\302\233.xpm|c1-\302\233.xpm
caf\303\251.xpm|café.xpm
TABLE
    # Usage errors and the collision message escape what they quote.
    "$XPMTOOL" convert "$(printf -- '--x\033y')" a b 2>_stderr
    check "grep -qxF -- \"xpmtool convert: unknown option '--x\\\\033y'\" _stderr" \
        "usage error: $(cat -A _stderr)"
    mkdir -p sub
    cp sun.xpm "$(printf 'two\nlines.xpm')"
    cp sun.xpm "sub/$(printf 'two\nlines.xpm')"
    "$XPMTOOL" convert --to bmp -d out "$(printf 'two\nlines.xpm')" "sub/$(printf 'two\nlines.xpm')" 2>_stderr
    check "grep -qxF -- 'xpmtool convert: two inputs would both be written to out/two\\nlines.bmp: two\\nlines.xpm and sub/two\\nlines.xpm' _stderr" \
        "collision message: $(cat -A _stderr)"
    ;;

long_names)
    # Names far larger than a pipe holds, in tasks and in the reports that
    # quote them: a batch ends, whatever its names. 100 KB paths that cannot
    # be opened, and many paths of 4 KB that can.
    cp "$samples/sun.xpm" .
    long=$(printf './%.0s' $(seq 50000))
    inputs=("${long}a.xpm" "${long}b.xpm" "${long}c.xpm")
    for command in "convert -q --to bmp -d out -j 2" "check -j 2"; do
        timeout 60 "$XPMTOOL" $command "${inputs[@]}" >_stdout 2>_stderr </dev/null
        rc=$?
        check "[ $rc -eq 1 ]" "$command, three 100 KB names: exit status $rc"
        lines=$(cat _stdout _stderr | grep -c 'no such file\|too long')
        check "[ $lines -ge 3 ]" "$command, three 100 KB names: $lines messages"
    done
    deep=$(printf './%.0s' $(seq 2040))
    many=()
    for i in $(seq 400); do many+=("${deep}sun.xpm"); done
    timeout 60 "$XPMTOOL" check -j 2 "${many[@]}" >_stdout 2>_stderr </dev/null
    rc=$?
    check "[ $rc -eq 0 ]" "check -j 2, 400 names of 4 KB: exit status $rc"
    count=$(grep -c ': ok (' _stdout)
    check "[ $count -eq 400 ]" "check -j 2, 400 names of 4 KB: $count lines"
    ;;

*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
