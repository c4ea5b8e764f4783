#!/usr/bin/env bash
# The ratios: the shared bench scripts (peer servers and their own load
# generator) with this service added as target "orvane", all in one run:
#   echo ping-pong  go-echo epoll-echo asio-echo orvane   (ratio to go-echo)
#   idle sessions   go-echo epoll-echo asio-echo orvane
#   HTTP            nginx go-http orvane                 (ratio to nginx)
# Skips itself when the shared folder is missing (a plain clone has none).
#
# env: SHARED_BENCH (default ../../shared/bench from this folder), OUT,
#      ORVANE_BIN, PARTS="echo idle http", and the shared scripts' settings.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
shared=${SHARED_BENCH:-$here/../../shared/bench}
if [ ! -x "$shared/echo-bench.sh" ]; then
    echo "peers: no shared bench folder at $shared; skipped" >&2
    exit 0
fi
export ORVANE_BIN=${ORVANE_BIN:-$here/../build/default/src/orvane-license}
OUT=${OUT:-${TMPDIR:-/tmp}/orvane-bench-results/peers-$(date +%Y%m%d-%H%M%S)}
for part in ${PARTS:-echo idle http}; do
    case $part in
    echo) REF=go-echo OUT="$OUT/peers-echo" "$shared/echo-bench.sh" go-echo epoll-echo asio-echo orvane ;;
    idle) REF=go-echo IDLE_CONNS=${IDLE_CONNS:-max} OUT="$OUT/peers-idle" "$shared/idle-bench.sh" go-echo epoll-echo asio-echo orvane ;;
    http) REF=nginx OUT="$OUT/peers-http" "$shared/http-bench.sh" nginx go-http orvane ;;
    esac >/dev/null || echo "peers: $part failed" >&2
done
