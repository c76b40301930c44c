#!/bin/sh
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is made on first use, under a lock, so that test programs
# started in parallel do not race to set it up. Without a PROGRAM it only
# makes the prefix (scripts/test-all.sh does that while the build runs).
set -e
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.xpm-ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    (
        flock 9
        if [ ! -f "$prefix/.xpm-ready" ]; then
            wineboot -i </dev/null >/dev/null 2>&1 || true
            touch "$prefix/.xpm-ready"
        fi
    ) 9>"$prefix.lock"
fi
[ $# -gt 0 ] || exit 0
# Start the Wine server and the prefix's services through wineboot, with no
# stdin or output of ours: processes that kept the test's output open after
# it ended would make ctest wait for them. When a server of the prefix is up
# (wineserver -k0 asks without harming it) wineboot is left out: it would
# cost as much as the program's own start. The server lingers a few seconds
# after its last client.
wineserver -k0 2>/dev/null || wineboot </dev/null >/dev/null 2>&1 || true
exec wine "$@"
