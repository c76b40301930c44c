# cpack -G DEB from the build, then checks the packages: exactly the ones
# declared, each with its own files, its fields, the licence as a copyright
# file in Debian's machine-readable format and a clean lintian report;
# every shared library their ELF files need comes from the package itself,
# from a package of this build it depends on, or from a system package named
# in Depends; the runtime package does not depend on libpng. Then the
# packages extracted into one temporary root serve as a prefix: a host and
# the example host of docs/hosts.md are built there through the dev package's CMake and
# pkg-config files and run; and xpmtool runs from its own package and the
# runtime package alone.
# The gdk-pixbuf loader's package, when PIXBUF_LOADER (its path under the
# prefix) is given: its maintainer scripts update gdk-pixbuf's loader cache,
# and the extracted loader loads an XPM file with the module of its own
# packages.
# Usage: deb_test.sh BUILD_DIR LIBDIR VERSION HAVE_XPMTOOL C_COMPILER GENERATOR [PIXBUF_LOADER]
source "$(dirname "$0")/lib.sh"
build=$1 libdir=$2 version=$3 have_xpmtool=$4 cc=$5 generator=$6 pixbuf_loader=${7:-}
make_test_tmp deb
major=${version%%.*}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$TEST_TMP/out" >"$TEST_TMP/cpack.log" 2>&1 || {
    cat "$TEST_TMP/cpack.log" >&2
    fail "cpack -G DEB failed"
}

# The libraries go into the multiarch folder, as Debian's own do.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
[[ $libdir == "lib/$multiarch" ]] || fail "the packages' library folder is /usr/$libdir, not /usr/lib/$multiarch"

# The packages and the files each must hold (under /).
declare -A holds=(
    [libxpmfilter$major]="usr/$libdir/libxpmfilter.so.$version usr/$libdir/libxpmfilter.so.$major
        usr/$libdir/libxpmfilter-x11.so.$version usr/$libdir/libxpmfilter-x11.so.$major
        usr/$libdir/libimgkernel.so.$version usr/$libdir/libimgkernel.so.$major"
    [libxpmfilter-dev]="usr/include/xpmfilter.h usr/include/xpmfilter/imgkernel.h
        usr/include/xpmfilter/kernel_interface.h
        usr/$libdir/libxpmfilter.so usr/$libdir/libxpmfilter-x11.so usr/$libdir/libimgkernel.so
        usr/$libdir/cmake/xpmfilter/xpmfilterConfig.cmake usr/$libdir/pkgconfig/xpmfilter.pc
        usr/$libdir/pkgconfig/xpmfilter-x11.pc"
)
[[ $have_xpmtool == 1 ]] && holds[xpmtool]="usr/bin/xpmtool usr/share/man/man1/xpmtool.1.gz
    usr/share/bash-completion/completions/xpmtool"
[[ -n $pixbuf_loader ]] && holds[xpmfilter-pixbuf-loader]="usr/$pixbuf_loader"
runtime=libxpmfilter$major
arch=$(dpkg --print-architecture)
made=$(cd "$TEST_TMP/out" && ls ./*.deb | sed 's|^\./||' | sort)
expected=$(for package in "${!holds[@]}"; do echo "${package}_${version}_$arch.deb"; done | sort)
[[ $made == "$expected" ]] || fail "cpack made '$(echo $made)', expected '$(echo $expected)'"

# What every package's copyright file must say: the holders and the licence
# text of LICENSE.
license=$(dirname "$0")/../../LICENSE
holders=$(sed -n 's/^Copyright (c) //p' "$license")
[[ -n $holders ]] || fail "LICENSE has no copyright line"
sed '1,/^Copyright (c) /d' "$license" | sed '1{/^$/d}' >"$TEST_TMP/license-text"

command -v lintian >/dev/null || fail "lintian is not installed (apt-get install lintian)"
# lintian: no error and no warning (what it may not report is overridden,
# with the reason, in packaging/deb/).
lintian --fail-on error,warning "$TEST_TMP"/out/*.deb >"$TEST_TMP/lintian.log" 2>&1 || {
    cat "$TEST_TMP/lintian.log" >&2
    fail "lintian reports errors or warnings"
}

# The package names in a Depends field, one a line (alternatives included).
depends_names() {
    tr ',|' '\n\n' <<<"$1" | sed -E 's/\(.*\)//; s/:.*//; s/^ +//; s/ +$//' | sed '/^$/d'
}
root=$TEST_TMP/root
for package in "${!holds[@]}"; do
    deb=$TEST_TMP/out/${package}_${version}_$arch.deb
    field() { dpkg-deb -f "$deb" "$1"; }
    [[ $(field Package) == "$package" && $(field Version) == "$version" && $(field Architecture) == "$arch" ]] ||
        fail "$package: Package '$(field Package)', Version '$(field Version)', Architecture '$(field Architecture)'"
    depends=$(field Depends)
    echo "$package: Depends: $depends"
    names=$(depends_names "$depends")

    own=$TEST_TMP/own/$package
    mkdir -p "$own" "$root"
    dpkg-deb -x "$deb" "$own"
    dpkg-deb -x "$deb" "$root"
    for file in ${holds[$package]}; do
        [[ -e $own/$file || -L $own/$file ]] || fail "$package lacks /$file"
    done
    copyright=$own/usr/share/doc/$package/copyright
    [[ -f $copyright ]] || fail "$package lacks /usr/share/doc/$package/copyright"
    [[ $(head -1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] &&
        grep -qx "Files: \\*" "$copyright" && grep -Fqx "Copyright: $holders" "$copyright" ||
        fail "$package: the copyright file is not a machine-readable one for '$holders': $(cat "$copyright")"
    sed -n '/^License: Expat$/,$p' "$copyright" | sed '1d; s/^ //; s/^\.$//' |
        diff - "$TEST_TMP/license-text" >&2 || fail "$package: the copyright file's licence is not LICENSE's"
    # Packages of this build that this one relies on depend on this version.
    if [[ $package != "$runtime" ]]; then
        grep -Fqx "$runtime (= $version)" < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//') ||
            fail "$package does not depend on $runtime (= $version)"
    fi

    # Every library its ELF files need: in the package, in the runtime
    # package that it depends on, or in a system package named in Depends.
    mapfile -t elves < <(find "$own" -type f -exec sh -c 'head -c 4 "$1" | grep -q "ELF"' _ {} \; -print)
    needed=$(for f in "${elves[@]}"; do elf_needed "$f"; done | sort -u)
    provided=$(for f in "${elves[@]}"; do elf_soname "$f"; done)
    grep -Fqx "$runtime" <<<"$names" && provided+=$'\n'$(printf '%s\n' libxpmfilter.so.$major libimgkernel.so.$major)
    for soname in $needed; do
        grep -qx "$soname" <<<"$provided" && continue
        owner=""
        for dir in "/lib/$multiarch" "/usr/lib/$multiarch" /lib /usr/lib; do
            owner=$(dpkg -S "$dir/$soname" 2>/dev/null | head -1 | cut -d: -f1) && [[ -n $owner ]] && break
        done
        [[ -n $owner ]] || fail "$package: no installed package holds $soname"
        grep -Fqx "$owner" <<<"$names" || fail "$package needs $soname from $owner, which Depends lacks"
    done
    if [[ $package == "$runtime" ]]; then
        [[ ${#elves[@]} -ge 2 ]] || fail "$package: found too few ELF files"
        ! grep -q '^libpng' <<<"$needed" || fail "the runtime libraries need libpng: $needed"
        ! grep -q '^libpng' <<<"$names" || fail "$package depends on libpng: $depends"
        dpkg-deb -e "$deb" "$TEST_TMP/control"
        for library in libxpmfilter libimgkernel; do
            grep -qx "$library $major $runtime (>= $version)" "$TEST_TMP/control/shlibs" ||
                fail "no shlibs entry for $library: $(cat "$TEST_TMP/control/shlibs")"
        done
        grep -qx 'activate-noawait ldconfig' "$TEST_TMP/control/triggers" || fail "$package does not trigger ldconfig"
    fi
done

if [[ $have_xpmtool == 1 ]]; then
    if elf_needed "$root/usr/bin/xpmtool" | grep -q '^libpng'; then
        depends_names "$(dpkg-deb -f "$TEST_TMP/out/xpmtool_${version}_$arch.deb" Depends)" | grep -Fqx libpng16-16 ||
            fail "xpmtool needs libpng but Depends lacks libpng16-16"
    fi
    # As apt installs it: xpmtool with the runtime package only, no dev
    # package (whose unversioned .so links xpmtool must not need).
    tool_root=$TEST_TMP/tool-root
    for package in xpmtool "$runtime"; do
        dpkg-deb -x "$TEST_TMP/out/${package}_${version}_$arch.deb" "$tool_root"
    done
    out=$(env -u LD_LIBRARY_PATH -u XPMTOOL_MODULE "$tool_root/usr/bin/xpmtool" --version | head -1) ||
        fail "xpmtool --version from the packages failed"
    [[ $out == "xpmtool $version" ]] || fail "xpmtool --version from the packages printed '$out'"
    write_sample "$TEST_TMP/sample.xpm"
    out=$(env -u LD_LIBRARY_PATH -u XPMTOOL_MODULE "$tool_root/usr/bin/xpmtool" dump "$TEST_TMP/sample.xpm") ||
        fail "xpmtool from its package and the runtime package cannot load the module: $out"
    [[ $out == *'"load": {"result": 1'* ]] || fail "xpmtool dump from the packages printed: $out"
fi

if [[ -n $pixbuf_loader ]]; then
    deb=$TEST_TMP/out/xpmfilter-pixbuf-loader_${version}_$arch.deb
    dpkg-deb -e "$deb" "$TEST_TMP/pixbuf-control"
    for script in postinst postrm; do
        grep -q 'gdk-pixbuf-query-loaders' "$TEST_TMP/pixbuf-control/$script" &&
            grep -q -- '--update-cache' "$TEST_TMP/pixbuf-control/$script" ||
            fail "the loader's $script does not update the loader cache"
    done
    # The loader from its package and the runtime package alone, with a
    # cache that lists only it, and no hint where the module is.
    pixbuf_root=$TEST_TMP/pixbuf-root
    for package in xpmfilter-pixbuf-loader "$runtime"; do
        dpkg-deb -x "$TEST_TMP/out/${package}_${version}_$arch.deb" "$pixbuf_root"
    done
    query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
    "$query" "$pixbuf_root/usr/$pixbuf_loader" >"$TEST_TMP/loaders.cache" || fail "gdk-pixbuf-query-loaders failed"
    grep -q '"xpm"' "$TEST_TMP/loaders.cache" || fail "the loader cache lists no xpm format"
    grep -Fq '"XPM image (xpmfilter)" "MIT"' "$TEST_TMP/loaders.cache" ||
        fail "the loader's module info does not name its licence: $(cat "$TEST_TMP/loaders.cache")"
    write_sample "$TEST_TMP/sample.xpm"
    env -u LD_LIBRARY_PATH -u XPMFILTER_PIXBUF_MODULE GDK_PIXBUF_MODULE_FILE="$TEST_TMP/loaders.cache" \
        gdk-pixbuf-thumbnailer -s 8 "$TEST_TMP/sample.xpm" "$TEST_TMP/thumbnail.png" ||
        fail "the packaged loader could not load an XPM file"
    [[ $(head -c 4 "$TEST_TMP/thumbnail.png" | tail -c 3) == PNG ]] || fail "the thumbnail is not a PNG file"
fi

# The extracted packages as a prefix for hosts: the dev package's CMake and
# pkg-config files, used from the temporary root.
for mode in cmake pkgconfig; do
    bash "$(dirname "$0")/consumer_test.sh" "$mode" "$root/usr" "$libdir" "$version" "$cc" "$generator" ||
        fail "building a host against the extracted packages ($mode) failed"
done
echo "$(echo $expected) as expected"
