# Builds and runs the consumer host against an installed prefix only, through
# the CMake package (cmake) or through pkg-config (pkgconfig).
# Usage: consumer_test.sh cmake|pkgconfig PREFIX LIBDIR VERSION C_COMPILER GENERATOR [C_FLAGS]
source "$(dirname "$0")/lib.sh"
mode=$1 prefix=$2 libdir=$3 version=$4 cc=$5 generator=$6 cflags=${7:-}
consumer=$(cd "$(dirname "$0")/consumer" && pwd)
make_test_tmp "consumer-$mode"
write_sample "$TEST_TMP/sample.xpm"
[[ -d $prefix/include ]] || fail "no installed tree in $prefix"

case $mode in
cmake)
    # The version file accepts the same major version and refuses another.
    configure() {
        cmake -S "$consumer" -B "$TEST_TMP/build$1" -G "$generator" \
            -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
            -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
            -DCONSUMER_WANT_VERSION="$1"
    }
    configure "${version%%.*}.0" >"$TEST_TMP/configure.log" 2>&1 || {
        cat "$TEST_TMP/configure.log" >&2
        fail "find_package(xpmfilter ${version%%.*}.0 CONFIG REQUIRED) failed"
    }
    grep -q "xpmfilter $version from $prefix/$libdir/cmake/xpmfilter" "$TEST_TMP/configure.log" ||
        fail "the package was not found in $prefix: $(grep xpmfilter "$TEST_TMP/configure.log")"
    if configure "$((${version%%.*} + 1)).0" >"$TEST_TMP/configure-next.log" 2>&1; then
        fail "find_package accepted version $((${version%%.*} + 1)).0 of a $version package"
    fi
    grep -q 'compatible with requested version' "$TEST_TMP/configure-next.log" || {
        cat "$TEST_TMP/configure-next.log" >&2
        fail "configuring for version $((${version%%.*} + 1)).0 failed for another reason"
    }
    cmake --build "$TEST_TMP/build${version%%.*}.0" >"$TEST_TMP/build.log" 2>&1 || {
        cat "$TEST_TMP/build.log" >&2
        fail "building the consumer failed"
    }
    program=$TEST_TMP/build${version%%.*}.0/consumer
    ;;
pkgconfig)
    # Only the installed .pc file, none of the machine's.
    export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
    unset PKG_CONFIG_PATH
    [[ $(pkg-config --modversion xpmfilter) == "$version" ]] ||
        fail "pkg-config --modversion xpmfilter: $(pkg-config --modversion xpmfilter 2>&1)"
    pkg-config --exists "xpmfilter >= ${version%%.*}.0" || fail "pkg-config refuses xpmfilter >= ${version%%.*}.0"
    [[ $(pkg-config --variable=libdir xpmfilter) == "$prefix/$libdir" ]] ||
        fail "pkg-config libdir is $(pkg-config --variable=libdir xpmfilter)"
    program=$TEST_TMP/consumer
    # shellcheck disable=SC2046,SC2086
    "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $cflags -o "$program" "$consumer/consumer.c" \
        $(pkg-config --cflags --libs xpmfilter) -Wl,-rpath,"$(pkg-config --variable=libdir xpmfilter)" ||
        fail "compiling the consumer with pkg-config's flags failed"
    ;;
*) fail "unknown mode $mode" ;;
esac

# The program takes the module and the kernel from the prefix.
for name in libxpmfilter.so.1 libimgkernel.so.1; do
    where=$(env -u LD_LIBRARY_PATH ldd "$program" | awk -v n="$name" '$1 == n { print $3 }')
    [[ $where == "$prefix/$libdir/$name" ]] || fail "consumer loads $name from '$where'"
done
out=$(env -u LD_LIBRARY_PATH "$program" "$TEST_TMP/sample.xpm") || fail "the consumer failed: $out"
[[ $out == "$SAMPLE_INFO" ]] || fail "the consumer printed '$out', expected '$SAMPLE_INFO'"

# The example of the README builds the same way and does what it says.
if [[ $mode == pkgconfig ]]; then
    docs=$(dirname "$0")/../../README.md
    sed -n '/^```c$/,/^```$/p' "$docs" | sed '1d;$d' >"$TEST_TMP/example.c"
    [[ -s $TEST_TMP/example.c ]] || fail "no C example in the README"
    # shellcheck disable=SC2046,SC2086
    "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $cflags -o "$TEST_TMP/example" "$TEST_TMP/example.c" \
        $(pkg-config --cflags --libs xpmfilter) -Wl,-rpath,"$(pkg-config --variable=libdir xpmfilter)" ||
        fail "the example of the README does not compile"
    out=$(env -u LD_LIBRARY_PATH "$TEST_TMP/example" "$TEST_TMP/sample.xpm") || fail "the example failed: $out"
    [[ $out == "3 x 2, 8 bits per pixel" ]] || fail "the example printed '$out'"
    if env -u LD_LIBRARY_PATH "$TEST_TMP/example" "$TEST_TMP/missing.xpm" 2>/dev/null; then
        fail "the example succeeded on a missing file"
    fi
fi
echo "consumer ($mode) built against $prefix: $out"
