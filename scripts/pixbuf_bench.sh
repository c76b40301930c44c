#!/usr/bin/env bash
# The gdk-pixbuf loader next to gdk-pixbuf's own XPM loader, in one command:
# installs what it needs when missing (scripts/deps.sh survey: gdk-pixbuf's
# development files, python3-gi, and the Debian packages whose XPM files the
# survey reads), builds the loader, pixbuf_bench and xpmtool through the
# bench configure preset and the pixbuf-bench build preset (build/bench), then
#   1. pixbuf_bench: load times per icon of the small XPM files under
#      /usr/share, through gdk-pixbuf and each loader alone; load times and
#      memory of a 4096 x 4096, 256-color, 2-character XPM file;
#   2. pixbuf_survey.py: where the two loaders' pictures differ, by each
#      build of the module (its own rules and the X11 rules) and through
#      xpmtool --rules x11 convert to PNG, over the XPM files that the
#      installed Debian packages ship under /usr/share.
#   scripts/pixbuf_bench.sh [pixbuf_bench options, see: --help]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"

"$root/scripts/deps.sh" survey

# Presets are found in the current folder; the caller's stays as it was.
(cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset pixbuf-bench)
if [ ! -x "$build/bench/pixbuf_bench" ]; then
  echo "pixbuf_bench: not built (are gdk-pixbuf's development files installed?)" >&2
  exit 1
fi
moduledir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)

"$build/bench/pixbuf_bench" "$@"
echo
/usr/bin/python3 "$root/bench/pixbuf_survey.py" \
  --loader "$build/pixbuf/libpixbufloader-xpmfilter.so" \
  --xpmtool "$build/tools/xpmtool" \
  --peer "$moduledir/libpixbufloader-xpm.so" /usr/share
