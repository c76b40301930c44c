#!/usr/bin/env bash
# Checks the formatting of the C/C++ sources, then builds and runs every
# test: native release, native with AddressSanitizer and
# UndefinedBehaviorSanitizer, the 32-bit Windows build under Wine, a bounded
# fuzzing run of each fuzz target, the unit tests under valgrind, and the
# Debian source package built in a temporary copy (its tests run in the
# package build) and checked with lintian.
#
# After the format check the steps run side by side, each building with a
# share of the processors and writing its output to build/logs/STEP.log;
# a line says when each step has passed or failed (with the end of its log).
# The fuzz step builds with the others, and its runs, which are bounded by
# time, start once the other steps have ended.
#
#   scripts/test-all.sh                 everything
#   STEPS="default asan" scripts/...    only some steps
#   FUZZ_SECONDS=60                     seconds per fuzz target (default 60)
#   TEST_ALL_SERIAL=1                   one step after another, output on the terminal
#
# To add a step: a case below and its name in the default STEPS; a preset
# step is one word more in the list of preset steps.
set -euo pipefail
cd "$(dirname "$0")/.."

steps=${STEPS:-"format default asan win32 fuzz valgrind debian"}
cores=$(nproc 2>/dev/null || echo 2)
serial=${TEST_ALL_SERIAL:-0}
logs=build/logs

scripts/deps.sh test

# Files the tests leave in the source tree, outside the ignored build/ and
# out/, fail the run: tests work in their own folders.
untracked() { git ls-files --others --exclude-standard 2>/dev/null | sort || true; }
untracked_before=$(untracked)

# Steps that build share the processors: each build gets twice its share of
# them, so that they stay busy while one build links or waits.
builds=0
for step in $steps; do [[ $step != format ]] && builds=$((builds + 1)); done
if [[ $serial == 1 || $builds -le 1 ]]; then
  serial=1
  build_jobs=$cores
else
  build_jobs=$(((2 * cores + builds - 1) / builds))
fi
export CTEST_PARALLEL_LEVEL=$cores FUZZ_BUILD_JOBS=$build_jobs VALGRIND_BUILD_JOBS=$build_jobs
mkdir -p "$logs"
rm -f "$logs"/*.built "$logs"/*.ended

# The Windows build's comparison with the native xpmtool (tool_same_as_native)
# needs the default preset's build: its tests wait for it when both run.
wait_for_build() {
  [[ $serial == 0 && " $steps " == *" $1 "* ]] || return 0
  while [[ ! -e $logs/$1.built && ! -e $logs/$1.ended ]]; do sleep 1; done
}

# Waits until every step but STEP has ended (in serial mode they have).
wait_for_others() {
  [[ $serial == 0 ]] || return 0
  local other
  for other in $steps; do
    [[ $other == "$1" || $other == format ]] && continue
    while [[ ! -e $logs/$other.ended ]]; do sleep 1; done
  done
}

run_preset() {
  local preset=$1 start=$SECONDS wine_prefix=""
  if [[ $preset == win32 ]]; then
    # Wine's prefix is made while the build runs.
    sh cmake/wine-run.sh "$PWD/build/win32/wineprefix" &
    wine_prefix=$!
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$build_jobs"
  echo "== $preset: built in $((SECONDS - start)) s" >&2
  touch "$logs/$preset.built"
  if [[ $preset == win32 ]]; then
    wait "$wine_prefix"
    wait_for_build default
  fi
  start=$SECONDS
  ctest --preset "$preset" -j "$cores"
  echo "== $preset: tests passed in $((SECONDS - start)) s" >&2
}

run_step() {
  case "$1" in
    format) scripts/check-format.sh ;;
    fuzz)
      # Fuzzing is bounded by time: its runs start once the other steps
      # have ended, so that they have the processors to themselves.
      scripts/fuzz.sh --build-only
      wait_for_others fuzz
      scripts/fuzz.sh
      ;;
    valgrind) scripts/valgrind.sh ;;
    debian) DEBIAN_BUILD_JOBS=$build_jobs scripts/debian_package.sh ;;
    default | asan | win32) run_preset "$1" ;;
    *)
      echo "unknown step: $1" >&2
      return 2
      ;;
  esac
}

failed=()
declare -A step_of started
total_start=$SECONDS
if [[ $serial == 1 ]]; then
  for step in $steps; do
    echo "== $step" >&2
    started[$step]=$SECONDS
    run_step "$step"
    echo "== $step: passed in $((SECONDS - started[$step])) s" >&2
  done
else
  # The format check first, on its own: it takes a second and fails early.
  if [[ " $steps " == *" format "* ]]; then
    echo "== format" >&2
    run_step format
  fi
  for step in $steps; do
    [[ $step == format ]] && continue
    echo "== $step: started (log: $logs/$step.log)" >&2
    started[$step]=$SECONDS
    (
      trap 'touch "$logs/$step.ended"' EXIT
      run_step "$step"
    ) >"$logs/$step.log" 2>&1 &
    step_of[$!]=$step
  done
  while [[ ${#step_of[@]} -gt 0 ]]; do
    status=0
    wait -n -p done_pid "${!step_of[@]}" || status=$?
    step=${step_of[$done_pid]}
    unset "step_of[$done_pid]"
    if [[ $status == 0 ]]; then
      echo "== $step: passed in $((SECONDS - started[$step])) s" >&2
      # What each fuzz target did (executions, coverage) is worth seeing.
      [[ $step == fuzz ]] && sed -n '/^== fuzz: results/,$p' "$logs/$step.log" | sed '1d;$d' | sed 's/^/   /' >&2
    else
      failed+=("$step")
      echo "== $step: FAILED (exit $status) after $((SECONDS - started[$step])) s; the end of $logs/$step.log:" >&2
      tail -n 200 "$logs/$step.log" | sed 's/^/   /' >&2
    fi
  done
fi

left=$(comm -13 <(echo "$untracked_before") <(untracked))
if [[ -n $left ]]; then
  echo "== the tests left files in the source tree:" >&2
  echo "$left" >&2
  failed+=("stray files")
fi
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "== FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "== all tests passed in $((SECONDS - total_start)) s" >&2
