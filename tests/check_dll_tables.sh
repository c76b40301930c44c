#!/bin/sh
# Checks the export and import tables of a build of the module (xpmfilter.dll
# or xpmfilter-x11.dll), and that imgkernel.dll
# exports under each ordinal the function the module imports by it, from the
# output of objdump -p.
#   check_dll_tables.sh OBJDUMP MODULE_DLL KERNEL_DLL
set -u
objdump=$1
module=$2
kernel=$3
name=$(basename "$module")

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The kernel functions the module calls, as "ordinal name", by ordinal.
kernel_imports='128 KernelGetBitmapColors
163 KernelCreatePalette
188 KernelFileClose
189 KernelFileOpen
190 KernelFileRead
191 KernelFileSeek
192 KernelFileWrite
282 KernelMemAlloc
283 KernelMemFree'
kernel_ordinals=$(echo "$kernel_imports" | cut -d' ' -f1 | tr '\n' ' ')

# Prints the export table as lines "count HEX", "base N", "entry ORDINAL" (one
# per filled address slot) and "name ORDINAL NAME".
exports_of() {
    "$objdump" -p "$1" | tr -d '\r' | awk '
        /^Ordinal Base/ { base = $3; print "base", base }
        /^Number in:/ { section = "count"; next }
        /^Table Addresses/ { section = "" }
        section == "count" && /Export Address Table/ { print "count", $NF }
        /^Export Address Table -- Ordinal Base/ { section = "eat"; next }
        /^\[Ordinal\/Name Pointer\] Table/ { section = "names"; next }
        /^$/ { if (section == "eat" || section == "names") section = "" }
        section == "eat" && /\+base\[/ {
            line = $0
            sub(/.*\+base\[ */, "", line)
            sub(/\].*/, "", line)
            print "entry", line
        }
        section == "names" && /^[ \t]*\[/ {
            line = $0
            sub(/^[ \t]*\[ */, "", line)
            index_ = line
            sub(/\].*/, "", index_)
            sub(/^[^]]*\] */, "", line)
            print "name", base + index_, line
        }
    '
}

# Prints the imports from the DLL named $2 (case-insensitive) as lines
# "import VMA HINT_OR_ORDINAL NAME", and "dll NAME" for every DLL imported.
imports_of() {
    "$objdump" -p "$1" | tr -d '\r' | awk -v want="$2" '
        /DLL Name:/ {
            dll = $NF
            print "dll", dll
            inside = (tolower(dll) == tolower(want))
            next
        }
        /^[ \t]*vma:/ { next }
        /^[ \t]*$/ { inside = 0 }
        inside && $1 ~ /^[0-9a-fA-F]+$/ { print "import", $1, $2, $3 }
    '
}

if ! [ -f "$module" ] || ! [ -f "$kernel" ]; then
    echo "FAIL: missing $module or $kernel"
    exit 1
fi

# Exports of the module: four names under their ordinals, an address table
# of 102 entries of which 2 to 99 are empty.
module_exports=$(exports_of "$module")
count_hex=$(echo "$module_exports" | awk '$1 == "count" { print $2 }')
count=$(( 0x${count_hex:-0} ))
base=$(echo "$module_exports" | awk '$1 == "base" { print $2 }')
[ "$count" = 102 ] || fail "$name: export address table has '$count' entries, expected 102"
[ "$base" = 1 ] || fail "$name: ordinal base is '$base', expected 1"
filled=$(echo "$module_exports" | awk '$1 == "entry" { print $2 }' | sort -n | tr '\n' ' ')
[ "$filled" = "1 100 101 102 " ] ||
    fail "$name: filled export slots are '$filled', expected '1 100 101 102' (2 to 99 empty)"
names=$(echo "$module_exports" | awk '$1 == "name" { print $2, $3 }' | sort -n)
expected_names='1 DllMain
100 fltInfo
101 fltLoad
102 fltSave'
if [ "$names" != "$expected_names" ]; then
    fail "$name: exported names differ"
    echo "  expected:"
    echo "$expected_names" | sed 's/^/    /'
    echo "  found:"
    echo "$names" | sed 's/^/    /'
fi

# Imports of the module from the kernel: exactly the nine ordinals, none by
# name, in one import descriptor; no mingw runtime DLL beside it.
module_imports=$(imports_of "$module" imgkernel.dll)
descriptors=$(echo "$module_imports" | awk '$1 == "dll" && tolower($2) == "imgkernel.dll"' | wc -l)
[ "$descriptors" -eq 1 ] || fail "$name: $descriptors import descriptors for imgkernel.dll, expected 1"
problems=$(echo "$module_imports" | awk '$1 == "import"' | while read -r _ vma ordinal import_name; do
    # An import by ordinal has the top bit of its thunk set and no name.
    case "$vma" in
        [89abcdefABCDEF]???????) ;;
        *) echo "FAIL: $name imports '$import_name' (hint $ordinal) from imgkernel.dll by name" ;;
    esac
    [ "$import_name" = "<none>" ] ||
        echo "FAIL: $name: import $ordinal from imgkernel.dll carries the name '$import_name'"
done)
if [ -n "$problems" ]; then
    echo "$problems"
    failures=$((failures + $(echo "$problems" | wc -l)))
fi
imported=$(echo "$module_imports" | awk '$1 == "import" { print $3 }' | sort -n | tr '\n' ' ')
[ "$imported" = "$kernel_ordinals" ] ||
    fail "$name: ordinals imported from imgkernel.dll are '$imported', expected '$kernel_ordinals'"
for dll in $(echo "$module_imports" | awk '$1 == "dll" { print $2 }'); do
    case "$(echo "$dll" | tr 'A-Z' 'a-z')" in
        libgcc* | libstdc++* | libwinpthread*)
            fail "$name needs the mingw runtime DLL $dll (link it statically)" ;;
    esac
done

# The kernel exports each of those functions by name under its ordinal.
kernel_names=$(exports_of "$kernel" | awk '$1 == "name" { print $2, $3 }')
problems=$(echo "$kernel_imports" | while read -r ordinal kernel_name; do
    echo "$kernel_names" | grep -qx "$ordinal $kernel_name" ||
        echo "FAIL: imgkernel.dll does not export $kernel_name as ordinal $ordinal"
done)
if [ -n "$problems" ]; then
    echo "$problems"
    failures=$((failures + $(echo "$problems" | wc -l)))
fi

# The kernel's host functions under their documented ordinals, and nothing
# beyond those and the nine: no test aid.
host_functions='300 KernelPaletteGetEntries
301 KernelPaletteRelease
302 KernelMemoryFileLend
303 KernelMemoryFileReturn
304 KernelMemoryFileTakeBackRead'
expected_kernel=$(printf '%s\n%s\n' "$kernel_imports" "$host_functions" | sort -n)
actual_kernel=$(echo "$kernel_names" | sort -n)
if [ "$actual_kernel" != "$expected_kernel" ]; then
    fail "imgkernel.dll: exported names and ordinals differ"
    echo "  expected:"
    echo "$expected_kernel" | sed 's/^/    /'
    echo "  found:"
    echo "$actual_kernel" | sed 's/^/    /'
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures problem(s) in the DLL tables; objdump -p $module shows the whole table."
    exit 1
fi
echo "DLL tables as expected: $name exports 1, 100-102 in a 102-entry table and imports" \
    "$kernel_ordinals from imgkernel.dll by ordinal only"
