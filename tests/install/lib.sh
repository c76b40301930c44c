# Shared pieces of the install and package tests (sourced by each script).
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A fresh temporary folder in $TEST_TMP, removed when the script ends.
make_test_tmp() {
    TEST_TMP=$(mktemp -d "${TMPDIR:-/tmp}/xpmfilter-$1.XXXXXX")
    trap 'rm -rf "$TEST_TMP"' EXIT
}

# A 3 x 2 XPM image of 2 colors, 1 character per pixel: fltInfo reports
# format 109, 8 bits per pixel and 8 bytes (rows padded to 4 bytes).
SAMPLE_INFO="109 3 2 8 8"
write_sample() {
    cat >"$1" <<'XPM'
/* XPM */
static char *sample[] = {
/* columns rows colors chars-per-pixel */
"3 2 2 1",
"a c #FF0000",
"b c #0000FF",
"aba",
"bab"
};
XPM
}

# The DT_RUNPATH (or DT_RPATH) of an ELF file, empty when it has none.
elf_runpath() {
    readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p'
}

# The DT_SONAME of an ELF file.
elf_soname() {
    readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p'
}

# The DT_NEEDED entries of an ELF file, one a line.
elf_needed() {
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}
