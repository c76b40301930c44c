#!/usr/bin/env bash
# Runs the native test suite once under valgrind memcheck, through the
# valgrind preset (build/valgrind, a release build with debug information).
# Every test program, the fuzz corpus replays and xpmtool included, runs under
# memcheck; any error or leak fails the run. The test preset leaves out the
# install and packaging checks (label "install"), which run no program of ours
# worth checking, and the batch tests (tool_batch*, tool_check_jobs), whose
# xpmtool starts its workers through /proc/self/exe, which under valgrind is
# valgrind's own tool program.
#
#   VALGRIND_JOBS=2   tests run in parallel (default: the number of cores, at most 4)
set -euo pipefail
cd "$(dirname "$0")/.."

command -v valgrind >/dev/null || { echo "valgrind: not installed (scripts/deps.sh test)" >&2; exit 2; }
build=build/valgrind
cores=$(nproc 2>/dev/null || echo 2)
jobs=${VALGRIND_JOBS:-$((cores < 4 ? cores : 4))}

echo "== valgrind: building in $build" >&2
start=$SECONDS
cmake --preset valgrind >/dev/null
cmake --build --preset valgrind -j "$cores" >/dev/null
echo "== valgrind: built in $((SECONDS - start)) s; running the suite" >&2
start=$SECONDS
ctest --preset valgrind -j "$jobs"
echo "== valgrind: no errors, in $((SECONDS - start)) s" >&2
