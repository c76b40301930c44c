# cpack -G ZIP from the 32-bit Windows build, then checks the archive: the
# two DLLs, xpmtool.exe and the headers under one top folder, no DLL needed
# that is neither in it nor part of Windows, and xpmtool.exe from the
# unpacked archive runs under Wine and describes an image with its module.
# Then a host built against the unpacked archive alone, through its CMake
# package, links the module and the kernel and runs.
# Usage: zip_test.sh BUILD_DIR VERSION OBJDUMP HAVE_XPMTOOL TOOLCHAIN_FILE GENERATOR EMULATOR...
source "$(dirname "$0")/lib.sh"
build=$1 version=$2 objdump=$3 have_xpmtool=$4 toolchain=$5 generator=$6
shift 6
emulator=("$@")
[[ ${#emulator[@]} -gt 0 ]] || fail "no emulator to run Windows programs with"
make_test_tmp zip

cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$TEST_TMP/out" >"$TEST_TMP/cpack.log" 2>&1 || {
    cat "$TEST_TMP/cpack.log" >&2
    fail "cpack -G ZIP failed"
}
zip=$TEST_TMP/out/xpmfilter-$version-win32.zip
[[ -f $zip ]] || fail "no $(basename "$zip"): $(ls "$TEST_TMP/out")"
top=xpmfilter-$version-win32
mkdir "$TEST_TMP/root"
(cd "$TEST_TMP/root" && cmake -E tar xf "$zip")
root=$TEST_TMP/root/$top
[[ -d $root ]] || fail "the archive has no top folder $top"

expected=(bin/xpmfilter.dll bin/imgkernel.dll include/xpmfilter.h include/xpmfilter/imgkernel.h
    include/xpmfilter/kernel_interface.h
    lib/cmake/xpmfilter/xpmfilterConfig.cmake lib/cmake/xpmfilter/xpmfilterConfigVersion.cmake)
[[ $have_xpmtool == 1 ]] && expected+=(bin/xpmtool.exe)
for file in "${expected[@]}"; do
    [[ -f $root/$file ]] || fail "the archive lacks $file"
done

# DLLs that every Windows has; anything else must come in the archive.
system_dll='^(kernel32|user32|gdi32|advapi32|shell32|comdlg32|ole32|oleaut32|msvcrt|ntdll|ws2_32|shlwapi|bcrypt|api-ms-win-.*)\.dll$'
for binary in "$root"/bin/*.dll "$root"/bin/*.exe; do
    [[ -f $binary ]] || continue
    for dll in $("$objdump" -p "$binary" | sed -n 's/^\tDLL Name: //p'); do
        lower=${dll,,}
        [[ $lower =~ $system_dll ]] && continue
        [[ -f $root/bin/$dll ]] || fail "$(basename "$binary") needs $dll, which the archive lacks"
    done
done

write_sample "$TEST_TMP/sample.xpm"

# The pkg-config file finds the tree wherever it was unpacked.
includedir=$(PKG_CONFIG_LIBDIR=$root/lib/pkgconfig pkg-config --variable=includedir xpmfilter)
[[ -f $includedir/xpmfilter.h ]] || fail "xpmfilter.pc of the archive points to '$includedir'"

# A host of our own, cross-built against the archive's CMake package.
consumer=$(cd "$(dirname "$0")/consumer" && pwd)
cmake -S "$consumer" -B "$TEST_TMP/consumer" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -Dxpmfilter_DIR="$root/lib/cmake/xpmfilter" >"$TEST_TMP/consumer.log" 2>&1 &&
    cmake --build "$TEST_TMP/consumer" >>"$TEST_TMP/consumer.log" 2>&1 || {
    cat "$TEST_TMP/consumer.log" >&2
    fail "building a host against the archive failed"
}
# As on Windows, the DLLs go beside the program.
cp "$root"/bin/*.dll "$TEST_TMP/consumer/"
out=$(cd "$TEST_TMP" && "${emulator[@]}" "$TEST_TMP/consumer/consumer.exe" sample.xpm | tr -d '\r') ||
    fail "the host built against the archive failed: $out"
[[ $out == "$SAMPLE_INFO" ]] || fail "the host built against the archive printed '$out'"

if [[ $have_xpmtool == 1 ]]; then
    out=$(cd "$TEST_TMP" && env -u XPMTOOL_MODULE "${emulator[@]}" "$root/bin/xpmtool.exe" --version | tr -d '\r' | head -1)
    [[ $out == "xpmtool $version" ]] || fail "xpmtool.exe --version printed '$out'"
    out=$(cd "$TEST_TMP" && env -u XPMTOOL_MODULE "${emulator[@]}" "$root/bin/xpmtool.exe" dump sample.xpm | tr -d '\r')
    [[ $out == *'"info": {"result": 1, "format": 109, "width": 3, "height": 2'* ]] ||
        fail "xpmtool.exe dump from the archive printed: $out"
fi
echo "$(basename "$zip") as expected"
