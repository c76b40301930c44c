# cmake --install into a fresh prefix, then checks what landed there: the
# headers, the versioned libraries, the CMake package, the pkg-config file,
# and xpmtool with its manual page and completion, each found from the
# prefix alone. The consumer tests build against this prefix.
# Usage: install_tree_test.sh BUILD_DIR PREFIX SOURCE_DIR LIBDIR VERSION HAVE_XPMTOOL
source "$(dirname "$0")/lib.sh"
build=$1 prefix=$2 source=$3 libdir=$4 version=$5 have_xpmtool=$6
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
for name in xpmfilter imgkernel; do
    [[ -f $lib/lib$name.so.$version && ! -L $lib/lib$name.so.$version ]] ||
        fail "$lib/lib$name.so.$version missing"
    [[ $(readlink "$lib/lib$name.so.$major") == lib$name.so.$version ]] ||
        fail "lib$name.so.$major is not a link to lib$name.so.$version"
    [[ $(readlink "$lib/lib$name.so") == lib$name.so.$major ]] ||
        fail "lib$name.so is not a link to lib$name.so.1"
    case $(elf_runpath "$lib/lib$name.so.$version") in
    *"$build"*) fail "installed lib$name keeps the build tree in its run path" ;;
    esac
done

# Nothing installed can inject faults or reads the test counters: no test
# aid in the kernel's exports or in a header, no test kernel, and the module
# without its fault countdown and fast-path switch.
test_aids='KernelGetStats|KernelResetCounters|KernelRestoreCounters|KernelSetFaults|KernelGetFaults'
! nm -D --defined-only "$lib/libimgkernel.so.$version" | grep -Eqw "$test_aids" ||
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
[[ -f $pc ]] || fail "$libdir/pkgconfig/xpmfilter.pc missing"
# The prefix as pkg-config resolves it from the .pc file under ROOT, made canonical.
pc_dir() {
    local value
    value=$(PKG_CONFIG_LIBDIR=$1/$libdir/pkgconfig pkg-config --variable="$2" xpmfilter) &&
        realpath -m "$value"
}
[[ $(head -1 "$pc") == 'prefix=${pcfiledir}/'* ]] || fail "xpmfilter.pc does not find its prefix from its own place: $(head -1 "$pc")"
for variable in prefix:"$prefix" libdir:"$lib" includedir:"$prefix/include"; do
    [[ $(pc_dir "$prefix" "${variable%%:*}") == "${variable#*:}" ]] ||
        fail "pkg-config --variable=${variable%%:*} gives '$(pc_dir "$prefix" "${variable%%:*}")'"
done

if [[ $have_xpmtool == 1 ]]; then
    tool=$prefix/bin/xpmtool
    [[ -x $tool ]] || fail "bin/xpmtool missing"
    runpath=$(elf_runpath "$tool")
    [[ $runpath == "\$ORIGIN/$(realpath -m --relative-to="$prefix/bin" "$lib")" ]] ||
        fail "installed xpmtool has run path '$runpath', not \$ORIGIN/../$libdir"
    gzip -t "$prefix/share/man/man1/xpmtool.1.gz" || fail "share/man/man1/xpmtool.1.gz missing or broken"
    cmp <(gzip -dc "$prefix/share/man/man1/xpmtool.1.gz") "$source/docs/xpmtool.1" ||
        fail "the installed manual page is not docs/xpmtool.1"
    cmp "$source/packaging/xpmtool.bash" "$prefix/share/bash-completion/completions/xpmtool" ||
        fail "share/bash-completion/completions/xpmtool missing"
    # Run from the prefix with nothing pointing into the build tree.
    out=$(env -u LD_LIBRARY_PATH "$tool" --version | head -1) || fail "installed xpmtool --version failed"
    [[ $out == "xpmtool $version" ]] || fail "installed xpmtool --version printed '$out'"
fi

# The tree moved elsewhere as a whole still works: pkg-config finds the new
# place, and xpmtool its libraries and its module. (Moved back at the end,
# for the tests that build against the prefix.)
make_test_tmp install-tree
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
echo "installed tree in $prefix as expected"
