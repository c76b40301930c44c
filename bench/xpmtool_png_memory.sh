#!/bin/bash
# Peak memory and time of `xpmtool convert big.png big.xpm` for square RGB
# PNGs of 4096, 16384 and 20000 pixels a side, beside ImageMagick's
# `convert` on the same files. xpmtool streams: the module's save asks for
# each row and libpng decodes it then (a first pass counts the colors the
# same way), so its peak memory must stay flat while the image grows.
#
#   bench/xpmtool_png_memory.sh [XPMTOOL] [SIDES...]
#
# XPMTOOL defaults to build/default/tools/xpmtool; SIDES to 4096 16384 20000.
# With OTHER_XPMTOOL set, that build (an older one, say) is measured too.
# Needs GNU time (Debian package time) and ImageMagick (left out without it).
# The files (up to 400 MB of XPM) go to a temporary folder removed at the end.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$root/build/default/tools/xpmtool}
shift || true
sides=("$@")
[ ${#sides[@]} -gt 0 ] || sides=(4096 16384 20000)
if [ ! -x /usr/bin/time ]; then
    echo "needs GNU time: apt-get install time" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
magick=""
[ -x /usr/bin/convert ] && magick=/usr/bin/convert

# An RGB PNG of 4 colors in stripes and blocks, written a row at a time.
make_png() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
path, side = sys.argv[1], int(sys.argv[2])
colors = [b"\x00\x00\x00", b"\xff\x00\x00", b"\x00\xff\x00", b"\x00\x00\xff"]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = []
for band in range(4):
    row = bytearray(b"\x00")
    for x in range(side):
        row += colors[(band + x // 64) % 4]
    rows.append(bytes(row))
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)))
    z = zlib.compressobj(9)
    pending = b""
    for y in range(side):
        pending += z.compress(rows[(y // 64) % 4])
        if len(pending) > 1 << 20:
            f.write(chunk(b"IDAT", pending))
            pending = b""
    pending += z.flush()
    f.write(chunk(b"IDAT", pending) + chunk(b"IEND", b""))
PY
}

. "$root/bench/measure.sh"

echo "convert big.png big.xpm: RGB PNG of 4 colors (8-bit palette-form XPM)"
printf '%-13s %-13s %10s %14s\n' "image" "program" "time" "peak memory"
for side in "${sides[@]}"; do
    make_png "$work/big.png" "$side"
    printf '%-13s ' "${side}x$side"
    measure xpmtool "$tool" convert -q "$work/big.png" "$work/big.xpm"
    rm -f "$work/big.xpm"
    if [ -n "${OTHER_XPMTOOL:-}" ]; then
        printf '%-13s ' ""
        measure "other xpmtool" "$OTHER_XPMTOOL" convert -q "$work/big.png" "$work/big.xpm"
        rm -f "$work/big.xpm"
    fi
    if [ -n "$magick" ]; then
        printf '%-13s ' ""
        measure ImageMagick "$magick" "$work/big.png" "$work/peer.xpm"
        rm -f "$work/peer.xpm"
    fi
    rm -f "$work/big.png"
done
