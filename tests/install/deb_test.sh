# cpack -G DEB from the build, then checks the package: its fields, that it
# depends on the package of every shared library its programs and libraries
# need (libpng for xpmtool), its files under /usr, and that xpmtool runs from
# a root the package was extracted into.
# Usage: deb_test.sh BUILD_DIR LIBDIR VERSION HAVE_XPMTOOL
source "$(dirname "$0")/lib.sh"
build=$1 libdir=$2 version=$3 have_xpmtool=$4
make_test_tmp deb

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$TEST_TMP/out" >"$TEST_TMP/cpack.log" 2>&1 || {
    cat "$TEST_TMP/cpack.log" >&2
    fail "cpack -G DEB failed"
}
debs=("$TEST_TMP"/out/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }

[[ $(field Package) == xpmfilter ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
echo "Depends: $depends"
# The package names in Depends, one a line (alternatives included).
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/:.*//; s/^ +//; s/ +$//' | sed '/^$/d')

dpkg-deb -x "$deb" "$TEST_TMP/root"
root=$TEST_TMP/root
# The package's files and what the control archive says of its libraries.
for file in usr/include/xpmfilter.h usr/include/xpmfilter/imgkernel.h \
    usr/include/xpmfilter/kernel_interface.h \
    "usr/$libdir/libxpmfilter.so.$version" "usr/$libdir/libimgkernel.so.$version" \
    "usr/$libdir/cmake/xpmfilter/xpmfilterConfig.cmake" "usr/$libdir/pkgconfig/xpmfilter.pc"; do
    [[ -e $root/$file ]] || fail "the package lacks /$file"
done
pc=$root/usr/$libdir/pkgconfig/xpmfilter.pc
grep -qx 'prefix=/usr' "$pc" || fail "xpmfilter.pc of the package: $(head -1 "$pc")"
dpkg-deb -e "$deb" "$TEST_TMP/control"
grep -q "^libxpmfilter ${version%%.*} xpmfilter" "$TEST_TMP/control/shlibs" ||
    fail "no shlibs entry for libxpmfilter"

# Every library the package's ELF files need is either in the package or
# comes from a package named in Depends.
mapfile -t elves < <(find "$root" -type f -exec sh -c 'head -c 4 "$1" | grep -q "ELF"' _ {} \; -print)
[[ ${#elves[@]} -ge 2 ]] || fail "found too few ELF files in the package"
provided=$(for f in "${elves[@]}"; do elf_soname "$f"; done)
needed=$(for f in "${elves[@]}"; do elf_needed "$f"; done | sort -u)
multiarch=$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH)
for soname in $needed; do
    grep -qx "$soname" <<<"$provided" && continue
    owner=""
    for dir in "/lib/$multiarch" "/usr/lib/$multiarch" /lib /usr/lib; do
        owner=$(dpkg -S "$dir/$soname" 2>/dev/null | head -1 | cut -d: -f1) && [[ -n $owner ]] && break
    done
    [[ -n $owner ]] || fail "no installed package holds $soname"
    grep -Fqx "$owner" <<<"$depends_names" || fail "needs $soname from $owner, which Depends lacks"
done

if [[ $have_xpmtool == 1 ]]; then
    for file in usr/bin/xpmtool usr/share/man/man1/xpmtool.1.gz usr/share/bash-completion/completions/xpmtool; do
        [[ -e $root/$file ]] || fail "the package lacks /$file"
    done
    if elf_needed "$root/usr/bin/xpmtool" | grep -q '^libpng'; then
        grep -Fqx libpng16-16 <<<"$depends_names" || fail "xpmtool needs libpng but Depends lacks libpng16-16"
    fi
    out=$(env -u LD_LIBRARY_PATH "$root/usr/bin/xpmtool" --version | head -1) || fail "xpmtool --version from the package failed"
    [[ $out == "xpmtool $version" ]] || fail "xpmtool --version from the package printed '$out'"
    echo "$out"
fi
echo "$(basename "$deb") as expected"
