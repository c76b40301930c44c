#!/usr/bin/env bash
# Runs the native test suite once under valgrind memcheck, in its own build
# directory (build/valgrind, a release build with debug information). Every
# test program, the fuzz corpus replays and xpmtool included, runs under
# memcheck; any error or leak fails the run. Left out: the install and
# packaging checks (label "install"), which run no program of ours worth
# checking, and tool_batch and tool_check_jobs, whose xpmtool starts its
# workers through /proc/self/exe, which under valgrind is valgrind's own tool
# program.
#
#   VALGRIND_JOBS=2   tests run in parallel (default: the number of cores, at most 4)
set -euo pipefail
cd "$(dirname "$0")/.."

command -v valgrind >/dev/null || { echo "valgrind: not installed (scripts/deps.sh test)" >&2; exit 2; }
build=build/valgrind
cores=$(nproc 2>/dev/null || echo 2)
jobs=${VALGRIND_JOBS:-$((cores < 4 ? cores : 4))}

# The test programs' deliberate faults (the load guard's tests) are reads
# through a null pointer that the guard catches; memcheck would count them.
memcheck="valgrind;--tool=memcheck;--quiet;--error-exitcode=1;--leak-check=full"
memcheck+=";--errors-for-leak-kinds=definite,indirect;--show-leak-kinds=definite,indirect"
memcheck+=";--track-fds=no;--num-callers=30;--suppressions=$PWD/scripts/valgrind.supp"

echo "== valgrind: building in $build" >&2
start=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$memcheck" >/dev/null
cmake --build "$build" -j "$cores" >/dev/null
echo "== valgrind: built in $((SECONDS - start)) s; running the suite" >&2
start=$SECONDS
ctest --test-dir "$build" -j "$jobs" -LE install -E '^(tool_batch|tool_check_jobs)$' --output-on-failure --timeout 1200
echo "== valgrind: no errors, in $((SECONDS - start)) s" >&2
