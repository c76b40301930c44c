# cmake --install into a fresh prefix, then checks what landed there: the
# headers, the versioned libraries, the CMake package, the pkg-config files,
# and xpmtool with its manual page and completion, each in the folder
# GNUInstallDirs gives and found from the prefix alone; no packaging file;
# no run path unless RELOCATABLE (XPMFILTER_INSTALL_RPATH), and then the
# tree works moved elsewhere. An install for /usr under a DESTDIR gives
# pkg-config files whose folders pkg-config takes for the system's. The
# consumer tests build against this prefix.
# Usage: install_tree_test.sh BUILD_DIR PREFIX SOURCE_DIR LIBDIR VERSION HAVE_XPMTOOL RELOCATABLE
source "$(dirname "$0")/lib.sh"
build=$1 prefix=$2 source=$3 libdir=$4 version=$5 have_xpmtool=$6 relocatable=$7
major=${version%%.*}

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || {
    cat "$prefix.log" >&2
    fail "cmake --install failed"
}

cmp "$source/include/xpmfilter.h" "$prefix/include/xpmfilter.h" ||
    fail "include/xpmfilter.h is not the public header"
cmp "$source/include/xpmfilter/imgkernel.h" "$prefix/include/xpmfilter/imgkernel.h" ||
    fail "include/xpmfilter/imgkernel.h is not the kernel header"
cmp "$source/include/xpmfilter/kernel_interface.h" "$prefix/include/xpmfilter/kernel_interface.h" ||
    fail "include/xpmfilter/kernel_interface.h is not the kernel interface header"

lib=$prefix/$libdir
for name in xpmfilter xpmfilter-x11 xpmfilter-kernel; do
    [[ -f $lib/lib$name.so.$version && ! -L $lib/lib$name.so.$version ]] ||
        fail "$lib/lib$name.so.$version missing"
    [[ $(readlink "$lib/lib$name.so.$major") == lib$name.so.$version ]] ||
        fail "lib$name.so.$major is not a link to lib$name.so.$version"
    [[ $(readlink "$lib/lib$name.so") == lib$name.so.$major ]] ||
        fail "lib$name.so is not a link to lib$name.so.1"
done
# The run paths: none, or (RELOCATABLE) $ORIGIN-relative ones.
while read -r elf; do
    runpath=$(elf_runpath "$elf")
    if [[ $relocatable == 1 ]]; then
        [[ $runpath == '$ORIGIN'* && $runpath != *"$build"* ]] ||
            fail "installed ${elf#"$prefix/"} has the run path '$runpath', not one from \$ORIGIN"
    else
        [[ -z $runpath ]] || fail "installed ${elf#"$prefix/"} has the run path '$runpath'"
    fi
done < <(find "$prefix" -type f \( -name '*.so*' -o -path "$prefix/bin/*" \) -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print)
# No packaging files: no lintian overrides, no copyright files.
! find "$prefix" -path '*/lintian/*' -o -name copyright | grep . ||
    fail "a plain install wrote packaging files"
# Exactly GNUInstallDirs' top folders (lib being LIBDIR's first part).
top=$(cd "$prefix" && ls -d */ | tr -d / | sort | paste -sd ' ')
expected_top="include ${libdir%%/*}"
[[ $have_xpmtool == 1 ]] && expected_top+=" bin share"
expected_top=$(tr ' ' '\n' <<<"$expected_top" | sort -u | paste -sd ' ')
[[ $top == "$expected_top" ]] || fail "the prefix holds '$top', expected '$expected_top'"

# Nothing installed can inject faults or reads the test counters: no test
# aid in the kernel's exports or in a header, no test kernel, and the module
# without its fault countdown and fast-path switch.
test_aids='KernelGetStats|KernelResetCounters|KernelRestoreCounters|KernelSetFaults|KernelGetFaults'
! nm -D --defined-only "$lib/libxpmfilter-kernel.so.$version" | grep -Eqw "$test_aids" ||
    fail "the installed kernel exports test aids"
! grep -rEqw "$test_aids|KernelStats|KernelFaults" "$prefix/include" ||
    fail "an installed header declares test aids"
! find "$prefix" -name '*imgkernel_test*' | grep -q . || fail "the test kernel was installed"
! nm "$lib/libxpmfilter.so.$version" 2>/dev/null | grep -qw g_loadFastPath ||
    fail "the installed module carries test aids"

for file in xpmfilterConfig.cmake xpmfilterConfigVersion.cmake xpmfilterTargets.cmake; do
    [[ -f $lib/cmake/xpmfilter/$file ]] || fail "$libdir/cmake/xpmfilter/$file missing"
done
! grep -rq "$build\|$source" "$lib/cmake/xpmfilter" ||
    fail "the CMake package names the build or source tree"

pc=$lib/pkgconfig/xpmfilter.pc
[[ -f $pc && -f $lib/pkgconfig/xpmfilter-x11.pc ]] || fail "$libdir/pkgconfig/xpmfilter.pc or xpmfilter-x11.pc missing"
# The folder pkg-config gives for VARIABLE from the .pc files under ROOT, made canonical.
pc_dir() {
    local value
    value=$(PKG_CONFIG_LIBDIR=$1/$libdir/pkgconfig pkg-config --variable="$2" xpmfilter) &&
        realpath -m "$value"
}
if [[ $relocatable == 1 ]]; then
    [[ $(head -1 "$pc") == 'prefix=${pcfiledir}/'* ]] || fail "xpmfilter.pc does not find its prefix from its own place: $(head -1 "$pc")"
else
    [[ $(head -1 "$pc") == "prefix=$prefix" ]] || fail "xpmfilter.pc does not name the prefix it was installed to: $(head -1 "$pc")"
fi
for variable in prefix:"$prefix" libdir:"$lib" includedir:"$prefix/include"; do
    [[ $(pc_dir "$prefix" "${variable%%:*}") == "${variable#*:}" ]] ||
        fail "pkg-config --variable=${variable%%:*} gives '$(pc_dir "$prefix" "${variable%%:*}")'"
done
read -r -a libs < <(PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config --libs xpmfilter-x11)
[[ ${#libs[@]} == 3 && $(realpath -m "${libs[0]#-L}") == "$lib" && "${libs[*]:1}" == "-lxpmfilter-x11 -lxpmfilter-kernel" ]] ||
    fail "pkg-config --libs xpmfilter-x11 gives '${libs[*]}'"

# Installed for /usr (under a DESTDIR), the pkg-config files name /usr's
# folders as they are, which pkg-config knows for the system's and leaves
# out: no -I, and no -L for the system's library folder.
make_test_tmp install-tree
if [[ $relocatable == 0 ]]; then
    DESTDIR=$TEST_TMP/dest cmake --install "$build" --prefix /usr --component development >"$TEST_TMP/destdir.log" 2>&1 || {
        cat "$TEST_TMP/destdir.log" >&2
        fail "cmake --install with DESTDIR failed"
    }
    system_pc=$TEST_TMP/dest/usr/$libdir/pkgconfig
    grep -qx 'prefix=/usr' "$system_pc/xpmfilter.pc" || fail "xpmfilter.pc for /usr: $(cat "$system_pc/xpmfilter.pc")"
    system_libdirs=$(pkg-config --variable=pc_system_libdirs pkg-config 2>/dev/null || echo /usr/lib)
    expected_libs="-L/usr/$libdir -lxpmfilter -lxpmfilter-kernel"
    [[ ":${system_libdirs// /:}:" == *":/usr/$libdir:"* ]] && expected_libs="-lxpmfilter -lxpmfilter-kernel"
    flags=$(PKG_CONFIG_LIBDIR=$system_pc pkg-config --cflags --libs xpmfilter | xargs)
    [[ $flags == "$expected_libs" ]] || fail "pkg-config --cflags --libs xpmfilter for /usr gives '$flags', expected '$expected_libs'"
fi

# Without run paths the libraries of a prefix outside the dynamic loader's
# folders are found through LD_LIBRARY_PATH, as for any library there.
run_env=(env -u LD_LIBRARY_PATH -u XPMTOOL_MODULE)
[[ $relocatable == 1 ]] || run_env+=(LD_LIBRARY_PATH="$lib")
if [[ $have_xpmtool == 1 ]]; then
    tool=$prefix/bin/xpmtool
    [[ -x $tool ]] || fail "bin/xpmtool missing"
    gzip -t "$prefix/share/man/man1/xpmtool.1.gz" || fail "share/man/man1/xpmtool.1.gz missing or broken"
    cmp <(gzip -dc "$prefix/share/man/man1/xpmtool.1.gz") "$source/docs/xpmtool.1" ||
        fail "the installed manual page is not docs/xpmtool.1"
    cmp "$source/packaging/xpmtool.bash" "$prefix/share/bash-completion/completions/xpmtool" ||
        fail "share/bash-completion/completions/xpmtool missing"
    # Run from the prefix with nothing pointing into the build tree.
    out=$("${run_env[@]}" "$tool" --version | head -1) || fail "installed xpmtool --version failed"
    [[ $out == "xpmtool $version" ]] || fail "installed xpmtool --version printed '$out'"
fi

# A relocatable tree moved elsewhere as a whole still works: pkg-config
# finds the new place, and xpmtool its libraries and its module. (Moved back
# at the end, for the tests that build against the prefix.)
if [[ $relocatable == 1 ]]; then
    moved=$TEST_TMP/moved
    mv "$prefix" "$moved"
    [[ $(pc_dir "$moved" libdir) == "$moved/$libdir" ]] || fail "pkg-config in the moved tree gives libdir '$(pc_dir "$moved" libdir)'"
    [[ -f $(pc_dir "$moved" includedir)/xpmfilter.h ]] || fail "pkg-config in the moved tree gives no include folder with xpmfilter.h"
    if [[ $have_xpmtool == 1 ]]; then
        write_sample "$TEST_TMP/sample.xpm"
        # Under the sanitizers their dlopen interceptor makes the runtime the
        # caller of dlopen, so xpmtool's run path is not searched: name the module.
        module=()
        if readelf -d "$moved/bin/xpmtool" | grep -q 'NEEDED.*libasan'; then
            module=(XPMTOOL_MODULE="$moved/$libdir/libxpmfilter.so.$major")
        fi
        out=$(env -u LD_LIBRARY_PATH -u XPMTOOL_MODULE "${module[@]}" "$moved/bin/xpmtool" info "$TEST_TMP/sample.xpm") ||
            fail "xpmtool of the moved tree failed: $out"
        grep -q '^width: *3$' <<<"$out" || fail "xpmtool of the moved tree printed: $out"
    fi
    mv "$moved" "$prefix"
fi
echo "installed tree in $prefix as expected"
