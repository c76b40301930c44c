#!/usr/bin/env bash
# Builds the fuzz targets with clang-14 and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on the whole module) through the fuzz preset, in
# build/fuzz, then runs each target for a bounded time, one process and one
# core each, as many side by side as there are processors: a target more
# costs no time while there are processors for it. Any finding (crash,
# sanitizer report, leak, broken invariant, timeout) fails the run; the
# input is kept under build/fuzz/findings/<target>/ and should become a
# regression file in tests/regressions/<target>/ (an _x11 target's in its
# twin's folder).
#
#   FUZZ_SECONDS=60          seconds per target (default 60; 0 only replays
#                            the corpora and regression files)
#   FUZZ_TARGETS="info load" targets to run (default: info load save bmp png_chunks
#                            info_x11 load_x11 save_x11; the last three on the X11 build)
#   FUZZ_JOBS=2              targets run at once (default: the number of processors)
#   FUZZ_BUILD_JOBS=4        parallel jobs of the build (default: the number of processors)
#   FUZZ_FRESH=1             start from the seed corpora only, dropping what
#                            earlier runs added under build/fuzz/corpus
#
#   scripts/fuzz.sh --build-only   builds the targets and runs nothing
#
# Prints per target: executions, seconds, executions per second, and the
# coverage libFuzzer reached (cov: edges, ft: features, corp: corpus size).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
case "$seconds" in ''|*[!0-9]*) echo "fuzz: FUZZ_SECONDS must be a number" >&2; exit 2 ;; esac
cores=$(nproc 2>/dev/null || echo 2)
targets=${FUZZ_TARGETS:-"info load save bmp png_chunks info_x11 load_x11 save_x11"}
jobs=${FUZZ_JOBS:-$cores}
case "$jobs" in ''|*[!0-9]*|0) echo "fuzz: FUZZ_JOBS must be a positive number" >&2; exit 2 ;; esac
build=build/fuzz
# Other compilers than the preset's clang 14, if wanted.
compilers=()
[ -n "${FUZZ_CC:-}" ] && compilers+=("-DCMAKE_C_COMPILER=$FUZZ_CC")
[ -n "${FUZZ_CXX:-}" ] && compilers+=("-DCMAKE_CXX_COMPILER=$FUZZ_CXX")

for tool in "${FUZZ_CC:-clang-14}" "${FUZZ_CXX:-clang++-14}" cmake ninja; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool not found (scripts/deps.sh test)" >&2; exit 2; }
done

echo "== fuzz: building in $build" >&2
# Runs a command with its standard output held back, shown when it fails:
# the build's compiler errors come there.
quiet() {
  local out
  if ! out=$("$@"); then
    printf '%s\n' "$out" >&2
    return 1
  fi
}

quiet cmake --preset fuzz "${compilers[@]}"
build_targets=()
for t in $targets; do build_targets+=("${t}_fuzzer"); done
quiet cmake --build --preset fuzz --target "${build_targets[@]}" -j "${FUZZ_BUILD_JOBS:-$cores}"
[ "${1:-}" = --build-only ] && exit 0

seeds_for() {
  case "$1" in
    info|load|info_x11|load_x11) echo fuzz/corpus/xpm ;;
    save_x11) echo fuzz/corpus/save ;;
    *) echo "fuzz/corpus/$1" ;;
  esac
}

# The targets' scratch files go to a folder of the build, emptied here: a
# run that ends in a finding (or libFuzzer's own exit) leaves them behind.
export TMPDIR="$PWD/$build/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=0:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# fuzz_one TARGET: one bounded run; its exit status is libFuzzer's.
fuzz_one() {
  local t=$1
  local work="$build/corpus/$t" findings="$build/findings/$t" log="$build/$t.log"
  [ "${FUZZ_FRESH:-0}" = 1 ] && rm -rf "$work"
  mkdir -p "$work" "$findings"
  local dict=()
  [ "$t" != save ] && [ "$t" != save_x11 ] && dict=(-dict=fuzz/xpm.dict)
  [ "$t" = png_chunks ] && dict=(-dict=fuzz/png.dict)
  # libFuzzer takes a time of 0 for no limit.
  local bound=(-max_total_time="$seconds")
  [ "$seconds" = 0 ] && bound=(-runs=0)
  # The first folder receives what the run adds; seeds and regression files
  # are read only.
  # A target and its _x11 twin share their regression files.
  local regressions="tests/regressions/${t%_x11}"
  "$build/fuzz/${t}_fuzzer" "$work" "$(seeds_for "$t")" "$regressions" \
    "${bound[@]}" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" >"$log" 2>&1
}

# The targets side by side, at most $jobs at once. Each run leaves its exit
# status and its seconds beside its log, for the summary.
run_one() {
  local t=$1 start=$SECONDS status=0
  fuzz_one "$t" || status=$?
  echo "$status $((SECONDS - start))" >"$build/$t.result"
}
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "== fuzz: $t for $seconds s" >&2
  rm -f "$build/$t.result"
  run_one "$t" &
done
wait

failed=()
summary=()
for t in $targets; do
  log="$build/$t.log"
  findings="$build/findings/$t"
  regressions="tests/regressions/${t%_x11}"
  status=1 elapsed=0
  [ -f "$build/$t.result" ] && read -r status elapsed <"$build/$t.result"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$last")
  line=$(printf '%-10s %10s execs %5s s %7s exec/s  cov %5s  ft %6s  corp %s' \
    "$t" "${runs:-?}" "$elapsed" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")
  summary+=("$line")
  if [ "$status" != 0 ]; then
    failed+=("$t")
    echo "== fuzz: $t FOUND SOMETHING (exit $status); log: $log" >&2
    grep -E 'ERROR|invariant broken|\*\*\*|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
    echo "   add the input to $regressions/ once the module is fixed:" >&2
    ls "$findings" | sed "s|^|   $findings/|" >&2
  fi
done

echo "== fuzz: results" >&2
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "== fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "== fuzz: no findings" >&2
