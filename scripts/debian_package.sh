#!/usr/bin/env bash
# Builds the Debian source package and the binary packages from a temporary
# copy of the tree (its files as they are now, committed or not) with
# dpkg-buildpackage, which runs the native tests in dh_auto_test; then runs
# lintian at --pedantic on the result, which must report nothing but the
# tags explained in debian/ (the overrides, each with its reason), and
# tests/install/deb_test.sh on the packages. The packages, the source
# package and the logs end up in build/debian/.
#   scripts/debian_package.sh
#   DEBIAN_BUILD_JOBS=N       parallel jobs of the build and its tests (default: all processors)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${DEBIAN_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
out=$root/build/debian

version=$(dpkg-parsechangelog -S Version)
work=$(mktemp -d "${TMPDIR:-/tmp}/xpmfilter-debian.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/xpmfilter-$version
mkdir "$src"
# The tracked files and the new ones not ignored; files deleted in the work
# tree stay out.
git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$src" -xf -

rm -rf "$out"
mkdir -p "$out"
start=$SECONDS
echo "debian: dpkg-buildpackage -us -uc -j$jobs (log: build/debian/build.log)" >&2
(cd "$src" && dpkg-buildpackage -us -uc -j"$jobs") >"$out/build.log" 2>&1 || {
    tail -n 150 "$out/build.log" >&2
    echo "debian: dpkg-buildpackage failed" >&2
    exit 1
}
echo "debian: built in $((SECONDS - start)) s" >&2
cp "$work"/*.deb "$work"/*.dsc "$work"/*.tar.* "$work"/*.changes "$work"/*.buildinfo "$out/"

start=$SECONDS
changes=$(ls "$out"/*_"$(dpkg --print-architecture)".changes)
# Any tag at all fails (lintian says that it should not run as root: that
# line is not a tag). The overridden tags, shown with their reasons, are
# listed afterwards (shown, they would count as failures).
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$changes" >"$out/lintian.log" 2>&1 || {
    cat "$out/lintian.log" >&2
    echo "debian: lintian --pedantic reports tags that debian/ does not explain" >&2
    exit 1
}
echo "debian: lintian --pedantic clean in $((SECONDS - start)) s; the tags debian/ overrides, with their reasons:" >&2
lintian --pedantic --display-info --show-overrides "$changes" 2>&1 | grep -v 'running with root privileges' |
    tee "$out/lintian-overrides.log" | sed 's/^/   /' >&2

bash tests/install/deb_test.sh "$out" "$root"
