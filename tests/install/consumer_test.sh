# Builds and runs the consumer host and the example host of docs/hosts.md against an
# installed prefix only (an install tree, or /usr of extracted packages),
# through the CMake package (cmake) or through pkg-config (pkgconfig).
# Usage: consumer_test.sh cmake|pkgconfig PREFIX LIBDIR VERSION C_COMPILER GENERATOR [C_FLAGS]
source "$(dirname "$0")/lib.sh"
mode=$1 prefix=$2 libdir=$3 version=$4 cc=$5 generator=$6 cflags=${7:-}
consumer=$(cd "$(dirname "$0")/consumer" && pwd)
make_test_tmp "consumer-$mode"
write_sample "$TEST_TMP/sample.xpm"
[[ -d $prefix/include ]] || fail "no installed tree in $prefix"

# The C example of docs/hosts.md, "A complete host".
hosts_page=$(dirname "$0")/../../docs/hosts.md
sed -n '/^## A complete host/,/^## /p' "$hosts_page" | sed -n '/^```c$/,/^```$/p' | sed '1d;$d' >"$TEST_TMP/example.c"
[[ -s $TEST_TMP/example.c ]] || fail "no C example in the complete host of docs/hosts.md"

case $mode in
cmake)
    # The version file accepts the same major version and refuses another.
    configure() {
        cmake -S "$consumer" -B "$TEST_TMP/build$1" -G "$generator" \
            -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
            -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
            -DCONSUMER_WANT_VERSION="$1" -DCONSUMER_EXAMPLE="$TEST_TMP/example.c"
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
        fail "building the consumer and the example host of docs/hosts.md failed"
    }
    program=$TEST_TMP/build${version%%.*}.0/consumer
    program_x11=$TEST_TMP/build${version%%.*}.0/consumer_x11
    example=$TEST_TMP/build${version%%.*}.0/example
    ;;
pkgconfig)
    # Only the installed .pc file, none of the machine's.
    export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
    unset PKG_CONFIG_PATH
    [[ $(pkg-config --modversion xpmfilter) == "$version" ]] ||
        fail "pkg-config --modversion xpmfilter: $(pkg-config --modversion xpmfilter 2>&1)"
    pkg-config --exists "xpmfilter >= ${version%%.*}.0" || fail "pkg-config refuses xpmfilter >= ${version%%.*}.0"
    pc_libdir=$(pkg-config --variable=libdir xpmfilter)
    [[ $(realpath -m "$pc_libdir") == "$(realpath -m "$prefix/$libdir")" ]] ||
        fail "pkg-config libdir is $pc_libdir"
    program=$TEST_TMP/consumer
    example=$TEST_TMP/example
    for source in "$consumer/consumer.c" "$TEST_TMP/example.c"; do
        # shellcheck disable=SC2046,SC2086
        "$cc" -std=c99 -Wall -Wextra -pedantic -Werror $cflags -o "$TEST_TMP/$(basename "$source" .c)" "$source" \
            $(pkg-config --cflags --libs xpmfilter) -Wl,-rpath,"$pc_libdir" ||
            fail "compiling $(basename "$source") with pkg-config's flags failed"
    done
    program_x11=$TEST_TMP/consumer_x11
    # shellcheck disable=SC2046,SC2086
    "$cc" -std=c99 -Wall -Wextra -pedantic -Werror $cflags -o "$program_x11" "$consumer/consumer.c" \
        $(pkg-config --cflags --libs xpmfilter-x11) -Wl,-rpath,"$pc_libdir" ||
        fail "compiling consumer.c with pkg-config's flags for xpmfilter-x11 failed"
    ;;
*) fail "unknown mode $mode" ;;
esac

# The programs take the module and the kernel from the prefix, and the
# module's functions under their version.
for built in "$program" "$example"; do
    for name in libxpmfilter.so.1 libxpmfilter-kernel.so.1; do
        where=$(env -u LD_LIBRARY_PATH ldd "$built" | awk -v n="$name" '$1 == n { print $3 }')
        [[ -n $where && $(realpath "$where") == "$(realpath "$prefix/$libdir/$name")" ]] ||
            fail "$(basename "$built") loads $name from '$where'"
    done
    nm -D --with-symbol-versions "$built" | grep -q ' U fltInfo@XPMFILTER_1$' ||
        fail "$(basename "$built") does not bind fltInfo to the version XPMFILTER_1"
done
out=$(env -u LD_LIBRARY_PATH "$program" "$TEST_TMP/sample.xpm") || fail "the consumer failed: $out"
[[ $out == "$SAMPLE_INFO" ]] || fail "the consumer printed '$out', expected '$SAMPLE_INFO'"
# The X11 build: the same host, the other library, the same description.
where=$(env -u LD_LIBRARY_PATH ldd "$program_x11" | awk '$1 == "libxpmfilter-x11.so.1" { print $3 }')
[[ -n $where && $(realpath "$where") == "$(realpath "$prefix/$libdir/libxpmfilter-x11.so.1")" ]] ||
    fail "the X11 consumer loads libxpmfilter-x11.so.1 from '$where'"
out=$(env -u LD_LIBRARY_PATH "$program_x11" "$TEST_TMP/sample.xpm") || fail "the X11 consumer failed: $out"
[[ $out == "$SAMPLE_INFO" ]] || fail "the X11 consumer printed '$out', expected '$SAMPLE_INFO'"

# The example describes, loads and saves; its copy loads back with the same
# palette and rows, and saving the copy again gives the same file.
run_example() { env -u LD_LIBRARY_PATH "$example" "$@"; }
mkdir "$TEST_TMP/first" "$TEST_TMP/second"
out=$(run_example "$TEST_TMP/sample.xpm" "$TEST_TMP/first/copy.xpm") || fail "the example failed: $out"
[[ $out == "3 x 2, 8 bits per pixel, 2 colors" ]] || fail "the example printed '$out'"
out=$(run_example "$TEST_TMP/first/copy.xpm" "$TEST_TMP/second/copy.xpm") || fail "the example failed on its copy: $out"
[[ $out == "3 x 2, 8 bits per pixel, 2 colors" ]] || fail "the example printed '$out' for its copy"
cmp "$TEST_TMP/first/copy.xpm" "$TEST_TMP/second/copy.xpm" || fail "the example's copy of its copy differs"
if [[ -x $prefix/bin/xpmtool ]]; then
    # xpmtool of a prefix without run paths finds its libraries thus.
    loaded() {
        env -u XPMTOOL_MODULE LD_LIBRARY_PATH="$prefix/$libdir" "$prefix/bin/xpmtool" dump "$1" | sed 's/.*"load"://'
    }
    [[ $(loaded "$TEST_TMP/sample.xpm") == "$(loaded "$TEST_TMP/first/copy.xpm")" ]] ||
        fail "the example's copy loads with other colors or rows: $(loaded "$TEST_TMP/first/copy.xpm")"
fi

# Its failures, each with its exit status and message.
printf 'not an image\n' >"$TEST_TMP/text.xpm"
while IFS='|' read -r input output status message; do
    rc=0
    err=$(run_example "$input" ${output:+"$output"} 2>&1 >/dev/null) || rc=$?
    [[ $rc == "$status" && $err == *"$message"* ]] ||
        fail "example $input $output: status $rc and '$err', expected $status and '$message'"
done <<EOF
$TEST_TMP/missing.xpm|$TEST_TMP/out.xpm|1|cannot open
$TEST_TMP/text.xpm|$TEST_TMP/out.xpm|1|not an XPM file
$TEST_TMP/sample.xpm|$TEST_TMP/no-such-folder/out.xpm|1|save failed (-14)
$TEST_TMP/sample.xpm||2|usage
EOF
echo "consumer and example ($mode) built against $prefix"
