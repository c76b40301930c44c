#!/usr/bin/env bash
# Builds xpmtool and shows its main job on a bundled sample image: describe
# the XPM file, then convert it to PNG and BMP (written under out/).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build
cmake --preset default >/dev/null
cmake --build --preset default --target xpmtool -j "$(nproc 2>/dev/null || echo 2)"

tool=build/default/tools/xpmtool
mkdir -p out
set -x
"$tool" info samples/sun.xpm
"$tool" convert samples/sun.xpm out/sun.png
"$tool" convert samples/sun.xpm out/sun.bmp
"$tool" convert out/sun.png out/sun-again.xpm
{ set +x; } 2>/dev/null
echo "Wrote out/sun.png, out/sun.bmp and out/sun-again.xpm"
