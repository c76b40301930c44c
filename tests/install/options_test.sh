# The build options a packager sets, each in a configure of its own with
# what it needs hidden (libpng and GoogleTest disabled for find_package,
# pkg-config given an empty folder, the system's prefixes ignored):
#   - ON fails, naming the option, for XPMFILTER_WITH_PNG,
#     XPMFILTER_WITH_PIXBUF_LOADER, XPMFILTER_BUILD_BENCHMARKS and
#     XPMFILTER_BUILD_TESTS;
#   - AUTO configures, and says what is not built;
#   - all OFF configures without looking for any of it, builds none of it
#     (no loader, no benchmark, no test program, xpmtool without PNG), and
#     installed with XPMFILTER_INSTALL_RPATH gives a tree that works moved
#     (install_tree_test.sh on it).
# Usage: options_test.sh SOURCE_DIR WORK_DIR GENERATOR C_COMPILER CXX_COMPILER VERSION
source "$(dirname "$0")/lib.sh"
src=$1 work=$2 generator=$3 cc=$4 cxx=$5 version=$6
rm -rf "$work"
mkdir -p "$work/no-pkgconfig"

# configure NAME OPTION...: a fresh configure into WORK/NAME, its output in WORK/NAME.log.
configure() {
    local name=$1
    shift
    env PKG_CONFIG_LIBDIR="$work/no-pkgconfig" PKG_CONFIG_PATH= \
        cmake -S "$src" -B "$work/$name" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "$@" \
        >"$work/$name.log" 2>&1
}
off=(-DXPMFILTER_BUILD_TESTS=OFF -DXPMFILTER_WITH_PNG=OFF -DXPMFILTER_WITH_PIXBUF_LOADER=OFF
    -DXPMFILTER_BUILD_BENCHMARKS=OFF)
# libXpm's header and library are found without pkg-config too: hide the
# system's prefixes for the benchmark's case.
no_system=(-DCMAKE_IGNORE_PREFIX_PATH="/usr;/usr/local;/")

# Each option ON, what it needs missing: configuring fails and says why.
while IFS='|' read -r name option message extra; do
    # shellcheck disable=SC2086
    if configure "on-$name" "${off[@]}" "-D$option=ON" $extra; then
        fail "$option=ON configured without what it needs: $(tail -5 "$work/on-$name.log")"
    fi
    grep -q "$message" "$work/on-$name.log" ||
        fail "$option=ON failed without saying why: $(tail -20 "$work/on-$name.log")"
done <<EOF
png|XPMFILTER_WITH_PNG|XPMFILTER_WITH_PNG=ON: xpmtool: libpng not found|
pixbuf|XPMFILTER_WITH_PIXBUF_LOADER|XPMFILTER_WITH_PIXBUF_LOADER=ON: pixbuf: gdk-pixbuf-2.0 not found|
bench|XPMFILTER_BUILD_BENCHMARKS|XPMFILTER_BUILD_BENCHMARKS=ON: xpmbench: libXpm not found|${no_system[*]}
tests|XPMFILTER_BUILD_TESTS|GTest|
EOF

# AUTO: configures, and names each part it leaves out.
configure auto -DXPMFILTER_BUILD_TESTS=OFF -DXPMFILTER_WITH_PNG=AUTO -DXPMFILTER_WITH_PIXBUF_LOADER=AUTO \
    -DXPMFILTER_BUILD_BENCHMARKS=AUTO "${no_system[@]}" || {
    cat "$work/auto.log" >&2
    fail "configuring with AUTO and nothing found failed"
}
for option in XPMFILTER_WITH_PNG XPMFILTER_WITH_PIXBUF_LOADER XPMFILTER_BUILD_BENCHMARKS; do
    grep -q "not built ($option=AUTO)" "$work/auto.log" || fail "AUTO does not say that $option's part is not built"
done

# All OFF: nothing of them looked for (no cache entry of their searches),
# nothing of them built.
configure off "${off[@]}" -DXPMFILTER_INSTALL_RPATH=ON || {
    cat "$work/off.log" >&2
    fail "configuring with every option off failed"
}
looked_for=$(grep -E '^(PNG_|ZLIB_|GTest_|GTEST_|XPMPIXBUF_|XPMBENCH_|XPMTEST_|PKG_CONFIG_EXECUTABLE|Python3_)' "$work/off/CMakeCache.txt" || true)
[[ -z $looked_for ]] || fail "with every option off the configure looked for: $looked_for"
cmake --build "$work/off" -j 4 >"$work/off-build.log" 2>&1 || {
    tail -50 "$work/off-build.log" >&2
    fail "building with every option off failed"
}
[[ -x $work/off/tools/xpmtool && -f $work/off/filter/libxpmfilter.so.$version ]] ||
    fail "the build with every option off made no xpmtool or module"
built=$(find "$work/off" -type f \( -name 'libpixbufloader-*' -o -name 'xpmbench*' -o -name '*_bench' \
    -o -name '*_test' -o -name '*_fuzz_replay' -o -name 'libgtest*' \) -print)
[[ -z $built ]] || fail "the build with every option off made: $built"
! elf_needed "$work/off/tools/xpmtool" | grep -q '^libpng' || fail "xpmtool built without PNG needs libpng"
png=$("$work/off/tools/xpmtool" --version | sed -n 's/^PNG support: //p')
[[ $png == no ]] || fail "xpmtool built without PNG says 'PNG support: $png'"

# Installed with run paths, the tree holds no loader and works moved.
prefix=$work/prefix
bash "$(dirname "$0")/install_tree_test.sh" "$work/off" "$prefix" "$src" \
    "$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$work/off/CMakeCache.txt")" "$version" 1 1 ||
    fail "the install of the build with every option off is not as expected"
! find "$prefix" -name 'libpixbufloader*' | grep -q . || fail "the build with every option off installed a loader"
rm -rf "$work"
echo "each option off builds and needs nothing of its part; each on fails without it"
