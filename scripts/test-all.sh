#!/usr/bin/env bash
# Checks the formatting of the C/C++ sources, then builds and runs every
# test: native release, native with AddressSanitizer and
# UndefinedBehaviorSanitizer, the 32-bit Windows build under Wine, a bounded
# fuzzing run of each fuzz target and the native suite under valgrind.
#
#   scripts/test-all.sh                 everything
#   STEPS="default asan" scripts/...    only some steps
#   FUZZ_SECONDS=60                     seconds per fuzz target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

steps=${STEPS:-"format default asan win32 fuzz valgrind"}
jobs=$(nproc 2>/dev/null || echo 2)
export CTEST_PARALLEL_LEVEL=$jobs

scripts/deps.sh test

# Files the tests leave in the source tree, outside the ignored build/ and
# out/, fail the run: tests work in their own folders.
untracked() { git ls-files --others --exclude-standard 2>/dev/null | sort || true; }
untracked_before=$(untracked)

run_preset() {
  local preset=$1
  echo "== $preset: configure, build, test" >&2
  local start=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  echo "== $preset: passed in $((SECONDS - start)) s" >&2
}

for step in $steps; do
  case "$step" in
    default|asan|win32) run_preset "$step" ;;
    format) echo "== format" >&2; scripts/check-format.sh ;;
    fuzz) echo "== fuzz" >&2; scripts/fuzz.sh ;;
    valgrind) echo "== valgrind" >&2; scripts/valgrind.sh ;;
    *) echo "unknown step: $step" >&2; exit 2 ;;
  esac
done
left=$(comm -13 <(echo "$untracked_before") <(untracked))
if [ -n "$left" ]; then
  echo "== the tests left files in the source tree:" >&2
  echo "$left" >&2
  exit 1
fi
echo "== all tests passed" >&2
