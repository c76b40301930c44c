# Checks the binary packages that dpkg-buildpackage made from debian/
# (scripts/debian_package.sh): exactly the four packages of debian/control
# (and their -dbgsym packages), each with its own files, its fields and
# Multi-Arch, the copyright file of debian/ (machine-readable, with the
# licence of LICENSE) and a changelog; no run path in any ELF file; every
# shared library their ELF files need comes from the package itself, from a
# package of this build it depends on, or from a system package named in
# Depends; the runtime package does not depend on libpng, and carries
# symbols and shlibs for its three libraries and the ldconfig trigger. Then
# the packages extracted into one temporary root: the dev package's
# pkg-config files give bare flags for /usr, a host and the example host of
# docs/hosts.md build there through its CMake and pkg-config files and run;
# xpmtool runs from its own package and the runtime package alone; the
# loader lands in the folder whose gdk-pixbuf trigger updates the loader
# cache (so it has no maintainer scripts of its own), and loads an XPM file
# with the module of its own packages.
# Usage: deb_test.sh DEB_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
debs=$1 source=$2
make_test_tmp deb
version=$(cd "$source" && dpkg-parsechangelog -S Version)
major=${version%%.*}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=lib/$multiarch
arch=$(dpkg --print-architecture)
runtime=libxpmfilter$major
pixbuf_loader=$libdir/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-xpmfilter.so

# The packages, the files each must hold (under /), and their Multi-Arch.
declare -A holds=(
    [$runtime]="usr/$libdir/libxpmfilter.so.$version usr/$libdir/libxpmfilter.so.$major
        usr/$libdir/libxpmfilter-x11.so.$version usr/$libdir/libxpmfilter-x11.so.$major
        usr/$libdir/libxpmfilter-kernel.so.$version usr/$libdir/libxpmfilter-kernel.so.$major"
    [libxpmfilter-dev]="usr/include/xpmfilter.h usr/include/xpmfilter/imgkernel.h
        usr/include/xpmfilter/kernel_interface.h
        usr/$libdir/libxpmfilter.so usr/$libdir/libxpmfilter-x11.so usr/$libdir/libxpmfilter-kernel.so
        usr/$libdir/cmake/xpmfilter/xpmfilterConfig.cmake usr/$libdir/pkgconfig/xpmfilter.pc
        usr/$libdir/pkgconfig/xpmfilter-x11.pc"
    [xpmtool]="usr/bin/xpmtool usr/share/man/man1/xpmtool.1.gz
        usr/share/bash-completion/completions/xpmtool"
    [xpmfilter-pixbuf-loader]="usr/$pixbuf_loader"
)
declare -A multi_arch=([$runtime]=same [libxpmfilter-dev]=same [xpmtool]=foreign [xpmfilter-pixbuf-loader]=same)
made=$(cd "$debs" && ls ./*.deb | sed 's|^\./||' | grep -v -- '-dbgsym_' | sort)
expected=$(for package in "${!holds[@]}"; do echo "${package}_${version}_$arch.deb"; done | sort)
[[ $made == "$expected" ]] || fail "the build made '$(echo $made)', expected '$(echo $expected)'"

# What every package's copyright file must say: the holders and the licence
# text of LICENSE.
license=$source/LICENSE
holders=$(sed -n 's/^Copyright (c) //p' "$license")
[[ -n $holders ]] || fail "LICENSE has no copyright line"
sed '1,/^Copyright (c) /d' "$license" | sed '1{/^$/d}' >"$TEST_TMP/license-text"

# The package names in a Depends field, one a line (alternatives included).
depends_names() {
    tr ',|' '\n\n' <<<"$1" | sed -E 's/\(.*\)//; s/:.*//; s/^ +//; s/ +$//' | sed '/^$/d'
}
root=$TEST_TMP/root
for package in "${!holds[@]}"; do
    deb=$debs/${package}_${version}_$arch.deb
    field() { dpkg-deb -f "$deb" "$1"; }
    [[ $(field Package) == "$package" && $(field Version) == "$version" && $(field Architecture) == "$arch" ]] ||
        fail "$package: Package '$(field Package)', Version '$(field Version)', Architecture '$(field Architecture)'"
    [[ $(field Multi-Arch) == "${multi_arch[$package]}" ]] ||
        fail "$package: Multi-Arch '$(field Multi-Arch)', expected '${multi_arch[$package]}'"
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
    cmp -s "$copyright" "$source/debian/copyright" || fail "$package: /usr/share/doc/$package/copyright is not debian/copyright"
    [[ $(head -1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] &&
        grep -qx "Files: \\*" "$copyright" && grep -Fqx "Copyright: $holders" "$copyright" ||
        fail "$package: the copyright file is not a machine-readable one for '$holders': $(cat "$copyright")"
    # The licence paragraph: the lines after the last "License: Expat".
    awk '/^License: Expat$/ { text = ""; next } { text = text $0 "\n" } END { printf "%s", text }' "$copyright" |
        sed 's/^ //; s/^\.$//' | diff - "$TEST_TMP/license-text" >&2 ||
        fail "$package: the copyright file's licence is not LICENSE's"
    gzip -t "$own/usr/share/doc/$package/changelog.gz" || fail "$package lacks its changelog"
    # Packages of this build that this one relies on depend on this version.
    if [[ $package != "$runtime" ]]; then
        grep -Fqx "$runtime (= $version)" < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//') ||
            fail "$package does not depend on $runtime (= $version)"
    fi

    # Every library its ELF files need: in the package, in the runtime
    # package that it depends on, or in a system package named in Depends.
    # No ELF file has a run path.
    mapfile -t elves < <(find "$own" -type f -exec sh -c 'head -c 4 "$1" | grep -q "ELF"' _ {} \; -print)
    for elf in "${elves[@]}"; do
        [[ -z $(elf_runpath "$elf") ]] || fail "$package: ${elf#"$own"} has the run path '$(elf_runpath "$elf")'"
    done
    needed=$(for f in "${elves[@]}"; do elf_needed "$f"; done | sort -u)
    provided=$(for f in "${elves[@]}"; do elf_soname "$f"; done)
    grep -Fqx "$runtime" <<<"$names" &&
        provided+=$'\n'$(printf '%s\n' libxpmfilter.so.$major libxpmfilter-x11.so.$major libxpmfilter-kernel.so.$major)
    for soname in $needed; do
        grep -qx "$soname" <<<"$provided" && continue
        owner=""
        for dir in "/lib/$multiarch" "/usr/lib/$multiarch" /lib /usr/lib; do
            owner=$(dpkg -S "$dir/$soname" 2>/dev/null | head -1 | cut -d: -f1) && [[ -n $owner ]] && break
        done
        [[ -n $owner ]] || fail "$package: no installed package holds $soname"
        grep -Fqx "$owner" <<<"$names" || fail "$package needs $soname from $owner, which Depends lacks"
    done
    dpkg-deb -e "$deb" "$TEST_TMP/control-$package"
    if [[ $package == "$runtime" ]]; then
        [[ ${#elves[@]} -ge 3 ]] || fail "$package: found too few ELF files"
        ! grep -q '^libpng' <<<"$needed" || fail "the runtime libraries need libpng: $needed"
        ! grep -q '^libpng' <<<"$names" || fail "$package depends on libpng: $depends"
        for library in libxpmfilter libxpmfilter-x11 libxpmfilter-kernel; do
            grep -qx "$library $major $runtime (>= $version)" "$TEST_TMP/control-$package/shlibs" ||
                fail "no shlibs entry for $library: $(cat "$TEST_TMP/control-$package/shlibs")"
            grep -q "^$library.so.$major $runtime #MINVER#" "$TEST_TMP/control-$package/symbols" ||
                fail "no symbols for $library.so.$major"
        done
        grep -qx ' fltInfo@XPMFILTER_1 1.0.0' "$TEST_TMP/control-$package/symbols" &&
            grep -qx ' KernelFileOpen@IMGKERNEL_1 1.0.0' "$TEST_TMP/control-$package/symbols" ||
            fail "the symbols file lacks the versioned exports: $(cat "$TEST_TMP/control-$package/symbols")"
        grep -qx 'activate-noawait ldconfig' "$TEST_TMP/control-$package/triggers" || fail "$package does not trigger ldconfig"
    fi
done

# The dev package's pkg-config files, for /usr: bare flags, as pkg-config
# gives for the system's folders.
flags=$(PKG_CONFIG_LIBDIR=$root/usr/$libdir/pkgconfig pkg-config --cflags --libs xpmfilter | xargs)
[[ $flags == "-lxpmfilter -lxpmfilter-kernel" ]] || fail "pkg-config --cflags --libs xpmfilter gives '$flags'"

# As apt installs it: xpmtool with the runtime package only, no dev package
# (whose unversioned .so links xpmtool must not need); the libraries, which
# would be in the dynamic loader's folders, found through LD_LIBRARY_PATH.
depends_names "$(dpkg-deb -f "$debs/xpmtool_${version}_$arch.deb" Depends)" | grep -q '^libpng16' ||
    fail "xpmtool's Depends names no libpng"
tool_root=$TEST_TMP/tool-root
for package in xpmtool "$runtime"; do
    dpkg-deb -x "$debs/${package}_${version}_$arch.deb" "$tool_root"
done
run_tool() { env -u XPMTOOL_MODULE LD_LIBRARY_PATH="$tool_root/usr/$libdir" "$tool_root/usr/bin/xpmtool" "$@"; }
out=$(run_tool --version) || fail "xpmtool --version from the packages failed"
[[ $out == "xpmtool $version"$'\n'"PNG support: yes (libpng "* ]] || fail "xpmtool --version from the packages printed '$out'"
write_sample "$TEST_TMP/sample.xpm"
out=$(run_tool dump "$TEST_TMP/sample.xpm") || fail "xpmtool from its package and the runtime package cannot load the module: $out"
[[ $out == *'"load": {"result": 1'* ]] || fail "xpmtool dump from the packages printed: $out"

# The loader: in a folder that an installed package's trigger watches
# (gdk-pixbuf's, which updates the loader cache), with no maintainer
# scripts; from its package and the runtime package alone, with a cache
# that lists only it, it makes a thumbnail.
deb=$debs/xpmfilter-pixbuf-loader_${version}_$arch.deb
for script in preinst postinst prerm postrm; do
    [[ ! -e $TEST_TMP/control-xpmfilter-pixbuf-loader/$script ]] || fail "the loader's package has a $script"
done
grep -qx "interest-noawait /usr/$(dirname "$pixbuf_loader")" /var/lib/dpkg/info/*.triggers ||
    fail "no installed package's trigger watches /usr/$(dirname "$pixbuf_loader")"
pixbuf_root=$TEST_TMP/pixbuf-root
for package in xpmfilter-pixbuf-loader "$runtime"; do
    dpkg-deb -x "$debs/${package}_${version}_$arch.deb" "$pixbuf_root"
done
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
LD_LIBRARY_PATH="$pixbuf_root/usr/$libdir" "$query" "$pixbuf_root/usr/$pixbuf_loader" >"$TEST_TMP/loaders.cache" ||
    fail "gdk-pixbuf-query-loaders failed"
grep -q '"xpm"' "$TEST_TMP/loaders.cache" || fail "the loader cache lists no xpm format"
grep -Fq '"XPM image (xpmfilter)" "MIT"' "$TEST_TMP/loaders.cache" ||
    fail "the loader's module info does not name its licence: $(cat "$TEST_TMP/loaders.cache")"
env -u XPMFILTER_PIXBUF_MODULE LD_LIBRARY_PATH="$pixbuf_root/usr/$libdir" GDK_PIXBUF_MODULE_FILE="$TEST_TMP/loaders.cache" \
    gdk-pixbuf-thumbnailer -s 8 "$TEST_TMP/sample.xpm" "$TEST_TMP/thumbnail.png" ||
    fail "the packaged loader could not load an XPM file"
[[ $(head -c 4 "$TEST_TMP/thumbnail.png" | tail -c 3) == PNG ]] || fail "the thumbnail is not a PNG file"

# The extracted packages as a prefix for hosts: the dev package's CMake and
# pkg-config files, used from the temporary root (pkg-config told that the
# root stands for /).
for mode in cmake pkgconfig; do
    PKG_CONFIG_SYSROOT_DIR=$root bash "$(dirname "$0")/consumer_test.sh" "$mode" "$root/usr" "$libdir" "$version" cc Ninja ||
        fail "building a host against the extracted packages ($mode) failed"
done
echo "$(echo $expected) as expected"
