# cpack -G ZIP from the 32-bit Windows build, then checks the archives: one
# per package (runtime DLLs; headers, import libraries and the CMake and
# pkg-config files; xpmtool.exe), each holding only its own files under the
# same top folder and no file of another archive, so that unzip unpacks them
# into one folder without asking to replace anything; the runtime archive
# with the tree's LICENSE.txt and a README.txt that names every DLL, the
# others each with its licence as doc/<archive>/LICENSE.txt; no DLL
# needed that is neither in it nor part of Windows; xpmtool.exe from the
# unpacked tree runs under Wine and describes an image with its module.
# Then a host and the example host of docs/hosts.md, built against the unpacked tree
# alone through its CMake package, link the module and the kernel and run.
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
top=xpmfilter-$version-win32
# Each archive and the files it holds (folders aside), as a pattern.
declare -A holds=(
    [runtime]='bin/(xpmfilter|xpmfilter-x11|imgkernel)\.dll'
    [dev]='include/(xpmfilter/)?[A-Za-z_]+\.h|lib/lib(xpmfilter|xpmfilter-x11|imgkernel)\.dll\.a|lib/cmake/xpmfilter/xpmfilter[A-Za-z-]*\.cmake|lib/pkgconfig/xpmfilter(-x11)?\.pc'
)
[[ $have_xpmtool == 1 ]] && holds[xpmtool]='bin/xpmtool\.exe'
made=$(cd "$TEST_TMP/out" && ls ./*.zip | sed 's|^\./||' | sort)
expected_zips=$(for part in "${!holds[@]}"; do echo "$top-$part.zip"; done | sort)
[[ $made == "$expected_zips" ]] || fail "cpack made '$(echo $made)', expected '$(echo $expected_zips)'"
mkdir "$TEST_TMP/root"
license=$(dirname "$0")/../../LICENSE
for part in "${!holds[@]}"; do
    zip=$TEST_TMP/out/$top-$part.zip
    files=$(unzip -Z1 "$zip" | grep -v '/$')
    if [[ $part == runtime ]]; then
        docs=(LICENSE.txt README.txt)
    else
        docs=("doc/$part/LICENSE.txt")
    fi
    docs_pattern=$(printf '%s\n' "${docs[@]}" | sed 's/\./\\./g' | paste -sd '|')
    others=$(grep -Evx "$top/(${holds[$part]}|$docs_pattern)" <<<"$files" || true)
    [[ -z $others ]] || fail "$(basename "$zip") holds files of another package: $others"
    grep -Eqx "$top/(${holds[$part]})" <<<"$files" || fail "$(basename "$zip") holds none of its files"
    for doc in "${docs[@]}"; do
        grep -qx "$top/$doc" <<<"$files" || fail "$(basename "$zip") lacks $doc"
    done
    unzip -p "$zip" "$top/${docs[0]}" | cmp -s - "$license" || fail "${docs[0]} of $(basename "$zip") is not LICENSE"
done
# Unpacked into one folder as a user would, with no terminal to answer a
# question: no archive holds a file of another, so unzip asks nothing.
for part in "${!holds[@]}"; do
    (cd "$TEST_TMP/root" && unzip -q "$TEST_TMP/out/$top-$part.zip" </dev/null) ||
        fail "unzip of $top-$part.zip into the folder of the others failed"
done
# The README names what the runtime archive holds: both builds of the module
# and the kernel.
for dll in xpmfilter.dll xpmfilter-x11.dll imgkernel.dll; do
    grep -q "bin.$dll" "$TEST_TMP/root/$top/README.txt" || fail "README.txt does not name bin\\$dll"
done
root=$TEST_TMP/root/$top
[[ -d $root ]] || fail "the archives have no top folder $top"

expected=(bin/xpmfilter.dll bin/xpmfilter-x11.dll bin/imgkernel.dll include/xpmfilter.h include/xpmfilter/imgkernel.h
    include/xpmfilter/kernel_interface.h
    lib/cmake/xpmfilter/xpmfilterConfig.cmake lib/cmake/xpmfilter/xpmfilterConfigVersion.cmake)
[[ $have_xpmtool == 1 ]] && expected+=(bin/xpmtool.exe)
expected+=(lib/libxpmfilter.dll.a lib/libxpmfilter-x11.dll.a lib/libimgkernel.dll.a
    lib/pkgconfig/xpmfilter.pc lib/pkgconfig/xpmfilter-x11.pc)
for file in "${expected[@]}"; do
    [[ -f $root/$file ]] || fail "the archives lack $file"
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

# No test aid in the kernel DLL's exports or in a header.
test_aids='KernelGetStats|KernelResetCounters|KernelRestoreCounters|KernelSetFaults|KernelGetFaults'
! "$objdump" -p "$root/bin/imgkernel.dll" | grep -Eqw "$test_aids" ||
    fail "imgkernel.dll of the archive exports test aids"
! grep -rEqw "$test_aids|KernelStats|KernelFaults" "$root/include" ||
    fail "a header of the archive declares test aids"

write_sample "$TEST_TMP/sample.xpm"

# The pkg-config file finds the tree wherever it was unpacked.
includedir=$(PKG_CONFIG_LIBDIR=$root/lib/pkgconfig pkg-config --variable=includedir xpmfilter)
[[ -f $includedir/xpmfilter.h ]] || fail "xpmfilter.pc of the archive points to '$includedir'"

# A host of our own and the example host of docs/hosts.md, cross-built against the
# archive's CMake package.
consumer=$(cd "$(dirname "$0")/consumer" && pwd)
hosts_page=$(dirname "$0")/../../docs/hosts.md
sed -n '/^## A complete host/,/^## /p' "$hosts_page" | sed -n '/^```c$/,/^```$/p' | sed '1d;$d' >"$TEST_TMP/example.c"
[[ -s $TEST_TMP/example.c ]] || fail "no C example in the complete host of docs/hosts.md"
cmake -S "$consumer" -B "$TEST_TMP/consumer" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -Dxpmfilter_DIR="$root/lib/cmake/xpmfilter" -DCONSUMER_EXAMPLE="$TEST_TMP/example.c" >"$TEST_TMP/consumer.log" 2>&1 &&
    cmake --build "$TEST_TMP/consumer" >>"$TEST_TMP/consumer.log" 2>&1 || {
    cat "$TEST_TMP/consumer.log" >&2
    fail "building a host against the archive failed"
}
# As on Windows, the DLLs go beside the program.
cp "$root"/bin/*.dll "$TEST_TMP/consumer/"
out=$(cd "$TEST_TMP" && "${emulator[@]}" "$TEST_TMP/consumer/consumer.exe" sample.xpm | tr -d '\r') ||
    fail "the host built against the archive failed: $out"
[[ $out == "$SAMPLE_INFO" ]] || fail "the host built against the archive printed '$out'"
out=$(cd "$TEST_TMP" && "${emulator[@]}" "$TEST_TMP/consumer/example.exe" sample.xpm copy.xpm | tr -d '\r') ||
    fail "the example host of docs/hosts.md built against the archive failed: $out"
[[ $out == "3 x 2, 8 bits per pixel, 2 colors" ]] || fail "the example host of docs/hosts.md printed '$out'"
out=$(cd "$TEST_TMP" && "${emulator[@]}" "$TEST_TMP/consumer/example.exe" copy.xpm copy2.xpm | tr -d '\r') ||
    fail "the example host of docs/hosts.md failed on its own copy: $out"
[[ $out == "3 x 2, 8 bits per pixel, 2 colors" ]] || fail "the example host of docs/hosts.md printed '$out' for its copy"

if [[ $have_xpmtool == 1 ]]; then
    out=$(cd "$TEST_TMP" && env -u XPMTOOL_MODULE "${emulator[@]}" "$root/bin/xpmtool.exe" --version | tr -d '\r' | head -1)
    [[ $out == "xpmtool $version" ]] || fail "xpmtool.exe --version printed '$out'"
    out=$(cd "$TEST_TMP" && env -u XPMTOOL_MODULE "${emulator[@]}" "$root/bin/xpmtool.exe" dump sample.xpm | tr -d '\r')
    [[ $out == *'"info": {"result": 1, "format": 109, "width": 3, "height": 2'* ]] ||
        fail "xpmtool.exe dump from the archive printed: $out"
fi
echo "$(echo $expected_zips) as expected"
