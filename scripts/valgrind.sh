#!/usr/bin/env bash
# Runs the unit tests of the module, the kernel and the host library, and
# the fuzz corpus replays, under valgrind memcheck, through the valgrind
# preset (build/valgrind, a release build with debug information): memcheck
# finds there what the sanitizer build cannot, reads of uninitialised
# memory. Any error or leak fails the run. The preset builds those programs
# alone (the target xpm_unit_programs) and runs the tests labelled "unit"
# and "replay", each unit test program as one test with all its cases in one
# process (XPMFILTER_WHOLE_TEST_PROGRAMS), so that memcheck starts once per
# program; xpmtool's and the adapters' tests, which drive the same code from
# the outside, run under AddressSanitizer in the asan step.
#
#   VALGRIND_JOBS=2   tests run in parallel (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

command -v valgrind >/dev/null || { echo "valgrind: not installed (scripts/deps.sh test)" >&2; exit 2; }
build=build/valgrind
cores=$(nproc 2>/dev/null || echo 2)
jobs=${VALGRIND_JOBS:-$cores}

echo "== valgrind: building in $build" >&2
start=$SECONDS
# Runs a command with its standard output held back, shown when it fails:
# the build's compiler errors come there.
quiet() {
  local out
  if ! out=$("$@"); then
    printf '%s\n' "$out" >&2
    return 1
  fi
}

quiet cmake --preset valgrind
quiet cmake --build --preset valgrind -j "${VALGRIND_BUILD_JOBS:-$cores}"
echo "== valgrind: built in $((SECONDS - start)) s; running the unit tests" >&2
start=$SECONDS
ctest --preset valgrind -j "$jobs"
echo "== valgrind: no errors, in $((SECONDS - start)) s" >&2
