#!/bin/bash
# Peak memory and time of `xpmtool convert big.xpm big.bmp` (or big.png) for
# images of 16384 pixels a row and a growing height, beside a peer converting
# the same files (gdk-pixbuf, which holds the whole image). xpmtool writes
# each row into the output as the load delivers it, so its peak memory must
# stay flat while the height grows to 16384.
#
#   bench/xpmtool_stream_memory.sh [XPMTOOL] [HEIGHTS...]
#
# XPMTOOL defaults to build/default/tools/xpmtool; HEIGHTS to 1024 4096 16384.
# OUT=png converts to PNG instead of BMP. An XPMTOOL ending in .exe (the
# win32 preset's build/win32/bin/xpmtool.exe) runs under Wine, in the build's
# Wine prefix unless WINEPREFIX is set.
# Needs GNU time (Debian package time); the peer needs python3-gi and
# gir1.2-gdkpixbuf-2.0 and is left out without them. The files (up to
# 270 MB of XPM and as much BMP) go to a temporary folder removed at the end.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$root/build/default/tools/xpmtool}
shift || true
heights=("$@")
out=${OUT:-bmp}
run_tool=("$tool")
case "$tool" in
*.exe)
    run_tool=(wine "$tool")
    export WINEPREFIX=${WINEPREFIX:-$root/build/win32/wineprefix} WINEDEBUG=-all
    ;;
esac
[ ${#heights[@]} -gt 0 ] || heights=(1024 4096 16384)
width=16384
if [ ! -x /usr/bin/time ]; then
    echo "needs GNU time: apt-get install time" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

peer=""
if /usr/bin/python3 -c 'import gi; gi.require_version("GdkPixbuf", "2.0"); from gi.repository import GdkPixbuf' 2>/dev/null; then
    peer=gdk-pixbuf
fi

# An XPM of 4 colors, one character per pixel: stripes and blocks.
make_xpm() {
    /usr/bin/python3 - "$1" "$width" "$2" <<'EOF'
import sys
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
keys = ".#o+"
with open(path, "w") as f:
    f.write('/* XPM */\nstatic char *big[] = {\n"%d %d 4 1",\n' % (w, h))
    f.write('". c #000000",\n"# c #FF0000",\n"o c #00FF00",\n"+ c #0000FF",\n')
    rows = ['"' + (keys[(y // 64) % 4] * 64 + keys[(y // 64 + 1) % 4] * 64) * (w // 128) + '"'
            for y in range(256)]
    for y in range(h):
        f.write(rows[y % 256] + (",\n" if y < h - 1 else "\n"))
    f.write("};\n")
EOF
}

. "$root/bench/measure.sh"

echo "xpmtool convert big.xpm big.$out, $width pixels a row, 8 bits per pixel"
printf '%-13s %-13s %10s %14s\n' "image" "program" "time" "peak memory"
for h in "${heights[@]}"; do
    make_xpm "$work/big.xpm" "$h"
    printf '%-13s ' "${width}x$h"
    measure xpmtool "${run_tool[@]}" convert -q "$work/big.xpm" "$work/big.$out"
    rm -f "$work/big.$out"
    if [ -n "$peer" ]; then
        printf '%-13s ' ""
        measure "$peer" /usr/bin/python3 -c '
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]).savev(sys.argv[2], sys.argv[3], [], [])
' "$work/big.xpm" "$work/peer.$out" "$out"
        rm -f "$work/peer.$out"
    fi
    rm -f "$work/big.xpm"
done
