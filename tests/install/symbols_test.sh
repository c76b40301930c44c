# The shared libraries' ABI: the module exports exactly its four entry
# points, the kernel exactly the functions its headers declare, each under
# its version node (XPMFILTER_1, IMGKERNEL_1) and none of the test kernel's
# aids; both carry a versioned SONAME, and the module needs the kernel by
# that SONAME and its version.
# Usage: symbols_test.sh MODULE KERNEL KERNEL_HEADER...
source "$(dirname "$0")/lib.sh"
module=$1 kernel=$2
headers=("${@:3}")

# The module's symbols with their versions: the four functions as the
# default version of XPMFILTER_1 ("@@"), and the node itself.
expected_module=$(printf 'A XPMFILTER_1\n'; printf 'T %s@@XPMFILTER_1\n' DllMain fltInfo fltLoad fltSave)
expected_module=$(sort <<<"$expected_module")
actual_module=$(nm -D --with-symbol-versions --defined-only "$module" | awk '{ print $2, $3 }' | sort)
if [[ $actual_module != "$expected_module" ]]; then
    diff <(echo "$expected_module") <(echo "$actual_module") >&2 || true
    fail "$module exports other symbols than DllMain, fltInfo, fltLoad, fltSave@@XPMFILTER_1"
fi
# The version definition, as the dynamic loader sees it.
readelf -V "$module" | grep -q 'Name: XPMFILTER_1$' || fail "$module defines no version XPMFILTER_1"

# Every function the headers declare with IMGKERNEL_API, as the default
# version of IMGKERNEL_1, and nothing else.
declared=$(sed -nE 's/^IMGKERNEL_API .*[ *](Kernel[A-Za-z0-9_]*)\(.*/\1/p' "${headers[@]}")
[[ $(wc -l <<<"$declared") -ge 14 ]] || fail "read too few functions from ${headers[*]}"
expected_kernel=$( (echo 'A IMGKERNEL_1'; printf 'T %s@@IMGKERNEL_1\n' $declared) | sort)
actual_kernel=$(nm -D --with-symbol-versions --defined-only "$kernel" | awk '{ print $2, $3 }' | sort)
if [[ $actual_kernel != "$expected_kernel" ]]; then
    diff <(echo "$expected_kernel") <(echo "$actual_kernel") >&2 || true
    fail "$kernel exports other symbols than the Kernel functions of its headers@@IMGKERNEL_1"
fi
for aid in KernelGetStats KernelResetCounters KernelRestoreCounters KernelSetFaults KernelGetFaults; do
    ! grep -qw "$aid" "${headers[@]}" || fail "the installed headers declare the test aid $aid"
done
# The module's references to the kernel ask for that version.
nm -D --with-symbol-versions --undefined-only "$module" | grep -q 'KernelFileOpen@IMGKERNEL_1$' ||
    fail "$module does not bind KernelFileOpen@IMGKERNEL_1"

[[ $(elf_soname "$module") == libxpmfilter.so.1 ]] ||
    fail "module SONAME is '$(elf_soname "$module")', not libxpmfilter.so.1"
[[ $(elf_soname "$kernel") == libxpmfilter-kernel.so.1 ]] ||
    fail "kernel SONAME is '$(elf_soname "$kernel")', not libxpmfilter-kernel.so.1"
elf_needed "$module" | grep -qx libxpmfilter-kernel.so.1 ||
    fail "module does not need libxpmfilter-kernel.so.1: $(elf_needed "$module" | tr '\n' ' ')"
echo "exports and SONAMEs as expected"
