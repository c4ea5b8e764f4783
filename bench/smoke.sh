#!/usr/bin/env bash
# A smoke run of every bench script with tiny counts, so the scripts cannot
# rot unnoticed. It checks only that each one runs to its end; no figure is
# judged. HTTP is skipped when wrk is missing, the static-file peer of
# /users/ when nginx is. Last, the table against the targets is made from
# what ran (its rows show "not measured" at these counts).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench-smoke.XXXXXX")
trap 'rm -rf "$out"' EXIT
export REPEAT=1 OUT
run() { echo "== $1"; OUT="$out/$1" "$here/$1.sh"; }
SIZES=64 CONNS="1 8" SECS=0.3 WARMUP=0.1 run echo
IDLE_CONNS=200 HOLD=0.2 run idle
CONNS=8 SECS=0.3 WARMUP=0.1 run churn
if command -v wrk >/dev/null; then
    SECS=1 CONNS=4 ONLINE=20 run http
else
    echo "== http skipped: no wrk"
fi
RELAYS=20 ECHO_CONNS=4 HELD=4 QUIET=0.3 run relay
MAXES=1000 SETTLE=0.1 run bigmax
if command -v wrk >/dev/null && { command -v nginx || [ -x /usr/sbin/nginx ]; } >/dev/null; then
    SECS=1 CONNS=4 ONLINE=20 WARMUP=0 run users-static
else
    echo "== users-static skipped: no wrk or no nginx"
fi
echo "== targets"
"$here/targets.sh" "$out" >/dev/null
echo "bench smoke: every script ran"
