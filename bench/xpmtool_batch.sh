#!/bin/bash
# Files per second of `xpmtool convert --to png -d OUT -j N` for many small
# XPM icons (16 to 48 pixels square, 2 to 64 colors, one or two characters a
# pixel, some with a transparent color: what icon themes hold), at N = 1, 2,
# 4 and 8, beside two peers run on the same files in the same run:
#   one process per file   xargs -P N starting xpmtool once per file, which
#                          is what a batch costs without workers;
#   ImageMagick            mogrify -format png, 100 files per process,
#                          N processes at a time through xargs -P.
#
#   bench/xpmtool_batch.sh [XPMTOOL] [COUNT] [JOBS...]
#
# XPMTOOL defaults to build/default/tools/xpmtool, COUNT to 3000 files, JOBS
# to 1 2 4 8. XPMTOOL_BASELINE=PATH adds a column for another xpmtool (an
# earlier build, say), measured in the same run right after this one. The files go to a temporary folder (TMPDIR, else /tmp) removed
# at the end; set TMPDIR to measure on another file system. Each figure is
# the best of three runs; the number of processors is printed (those this
# run may use, as taskset sets them, and those online), since -j N cannot go
# faster than the processors that are free.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$root/build/default/tools/xpmtool}")
count=${2:-3000}
shift 2 || shift $# || true
jobs_list=("$@")
[ ${#jobs_list[@]} -gt 0 ] || jobs_list=(1 2 4 8)
[ -x "$tool" ] || { echo "no xpmtool at $tool" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/in" "$count" <<'EOF'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
rng = random.Random(14)
alphabet = ".#+@$%&*=-;>,')!~^/(_:<[]{}|1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
for n in range(count):
    size = rng.choice([16, 16, 22, 24, 32, 32, 48])
    colors = rng.choice([2, 4, 8, 16, 32, 64])
    cpp = 1 if colors <= len(alphabet) and rng.random() < 0.7 else 2
    keys = [alphabet[i % len(alphabet)] + (alphabet[i // len(alphabet)] if cpp == 2 else "")
            for i in range(colors)]
    lines = ['"%d %d %d %d"' % (size, size, colors, cpp)]
    for i, key in enumerate(keys):
        value = "None" if i == 0 and rng.random() < 0.5 else "#%06X" % rng.randrange(1 << 24)
        lines.append('"%s c %s"' % (key, value))
    # Shapes rather than noise: concentric rings of a few colors.
    for y in range(size):
        row = "".join(keys[(max(abs(x - size // 2), abs(y - size // 2)) // 3 + n) % colors]
                      for x in range(size))
        lines.append('"%s"' % row)
    with open(os.path.join(folder, "icon%04d.xpm" % n), "w") as f:
        f.write("/* XPM */\nstatic char *icon%04d[] = {\n" % n + ",\n".join(lines) + "\n};\n")
EOF

# best LABEL COMMAND...: the fastest of three runs, as files per second.
best() {
    local label=$1 fastest="" t
    shift
    for _ in 1 2 3; do
        rm -rf "$work/out"
        mkdir "$work/out"
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>"$work/err" || { echo "$label failed: $(head -c 200 "$work/err")" >&2; return 1; }
        end=$(date +%s.%N)
        local made
        made=$(find "$work/out" -name '*.png' | wc -l)
        [ "$made" -eq "$count" ] || { echo "$label made $made of $count files" >&2; return 1; }
        t=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
        if [ -z "$fastest" ] || awk -v t="$t" -v f="$fastest" 'BEGIN { exit !(t < f) }'; then
            fastest=$t
        fi
    done
    awk -v n="$count" -v t="$fastest" 'BEGIN { printf "%9.0f", n / t }'
}

cd "$work/in"
printf 'xpmtool convert --to png of %d small XPM icons, files per second (%d of %d processors available)\n' \
    "$count" "$(nproc)" "$(getconf _NPROCESSORS_ONLN)"
baseline=${XPMTOOL_BASELINE:+$(realpath "$XPMTOOL_BASELINE")}
printf '%-4s %12s' "-j" "xpmtool"
[ -n "$baseline" ] && printf ' %12s' "baseline"
printf ' %22s %14s\n' "one process per file" "ImageMagick"
for j in "${jobs_list[@]}"; do
    printf '%-4s ' "$j"
    best "xpmtool -j $j" "$tool" convert -q --to png -d "$work/out" -j "$j" ./*.xpm
    if [ -n "$baseline" ]; then
        printf '    '
        best "baseline -j $j" "$baseline" convert -q --to png -d "$work/out" -j "$j" ./*.xpm
    fi
    printf '    '
    best "one process per file" sh -c 'for f in *.xpm; do printf "%s\0%s\0" "$f" "$3/${f%.xpm}.png"; done |
        xargs -0 -P "$1" -n 2 "$2" convert -q' _ "$j" "$tool" "$work/out"
    printf '          '
    if command -v mogrify >/dev/null; then
        best "ImageMagick" sh -c 'ls | xargs -P "$1" -n 100 mogrify -format png -path "$2"' _ "$j" "$work/out"
    else
        printf '%9s' "-"
    fi
    echo
done
