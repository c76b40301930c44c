#!/usr/bin/env bash
# The benchmark in one command: installs its peers when they are missing
# (scripts/deps.sh bench: libXpm, ImageMagick, GNU time), builds xpmbench and
# xpmtool through the bench preset (build/bench) and runs xpmbench, which prints its table and writes
# the figures as JSON (build/bench/xpmbench.json unless --json FILE is given),
# then xpmbench_rules (saves by both builds of the module, side by side).
#   scripts/bench.sh [xpmbench options, see: scripts/bench.sh --help]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"

"$root/scripts/deps.sh" bench

# Presets are found in the current folder; the caller's stays as it was for
# the arguments (a relative --json FILE).
(cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench)
if [ ! -x "$build/bench/xpmbench" ]; then
  echo "bench: xpmbench was not built (is libXpm's development package installed?)" >&2
  exit 1
fi

args=("$@")
json_given=0
for a in "${args[@]}"; do [ "$a" = --json ] && json_given=1; done
[ $json_given = 1 ] || args+=(--json "$build/xpmbench.json")
status=0
"$build/bench/xpmbench" "${args[@]}" || status=$?
# The saves by both builds of the module, side by side.
"$build/bench/xpmbench_rules" || status=$?
[ $json_given = 1 ] || echo "bench: figures written to $build/xpmbench.json" >&2
exit $status
