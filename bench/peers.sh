#!/usr/bin/env bash
# The ratios: the shared bench scripts (peer servers and their own load
# generator) with this service added as target "orvane", all in one run,
# and our own peer of /users/ with many clients online:
#   echo   go-echo epoll-echo asio-echo orvane   (ratios to epoll-echo and go-echo)
#   idle   go-echo epoll-echo asio-echo orvane   at 10,000 sessions and the most
#          the open-file limit allows
#   http   nginx go-http orvane                  (ratio to nginx)
#   users  orvane's /users/ with 1,000 online beside nginx serving the same
#          body as a static file (users-static.sh; needs nginx, not the
#          shared folder)
# The shared parts are skipped when the shared folder is missing (a plain
# clone has none). The summary ($OUT/summary.md) puts the ratios side by
# side; each part's own summary and raw figures are in $OUT/peers-PART.
#
# env: SHARED_BENCH (default ../../shared/bench from this folder), OUT,
#      ORVANE_BIN, PARTS="echo idle http users", IDLE_CONNS="10000 max",
#      and the shared scripts' settings (REPEAT, DURATION, ...).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# What the scripts and the peers need, installed when missing.
"$here/../scripts/setup" --bench
source "$here/stats.sh"
shared=${SHARED_BENCH:-$here/../../shared/bench}
export ORVANE_BIN=${ORVANE_BIN:-$here/../build/default/src/orvane-license}
OUT=${OUT:-${TMPDIR:-/tmp}/orvane-bench-results/peers-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"
have_shared=1
[ -x "$shared/echo-bench.sh" ] || { have_shared=0; echo "peers: no shared bench folder at $shared; its parts skipped" >&2; }

# echo_table TSV: per row, every target's round trips/s and the service's
# ratios to the epoll and the Go peer (medians of the runs)
echo_table() {
    local raw=$1 s c t line
    echo "### Echo ping-pong beside the peers (shared echoload; round trips/s, median of the runs)"
    echo
    echo "| size B | conns | go-echo | epoll-echo | asio-echo | orvane | orvane x epoll-echo | orvane x go-echo | orvane p99 us |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for s in $(col "$raw" 3 | sort -nu); do
        for c in $(col "$raw" 4 "\$3==$s" | sort -nu); do
            declare -A m=()
            for t in go-echo epoll-echo asio-echo orvane; do m[$t]=$(median "$raw" 5 "\$2==\"$t\" && \$3==$s && \$4==$c"); done
            line="| $s | $c |"
            for t in go-echo epoll-echo asio-echo orvane; do line+=" $(fmt "${m[$t]}") |"; done
            echo "$line $(ratio "${m[orvane]}" "${m[epoll-echo]}") | $(ratio "${m[orvane]}" "${m[go-echo]}") | $(fmt "$(median "$raw" 7 "\$2==\"orvane\" && \$3==$s && \$4==$c")") |"
        done
    done
}

# idle_table TSV: RSS growth per session of every target, per count
idle_table() {
    local raw=$1 n t line
    echo "### Idle sessions beside the peers (shared echoload; RSS growth per session, B, median of the runs)"
    echo
    echo "| sessions | go-echo | epoll-echo | asio-echo | orvane | orvane x asio-echo | orvane x go-echo |"
    echo "|---|---|---|---|---|---|---|"
    for n in $(col "$raw" 3 | sort -nu); do
        declare -A m=()
        for t in go-echo epoll-echo asio-echo orvane; do m[$t]=$(median "$raw" 7 "\$2==\"$t\" && \$3==$n"); done
        line="| $n |"
        for t in go-echo epoll-echo asio-echo orvane; do line+=" $(fmt "${m[$t]}") |"; done
        echo "$line $(ratio "${m[orvane]}" "${m[asio-echo]}") | $(ratio "${m[orvane]}" "${m[go-echo]}") |"
    done
}

summary=()
for part in ${PARTS:-echo idle http users}; do
    dir=$OUT/peers-$part
    case $part in
    users) OUT="$dir" "$here/users-static.sh" >/dev/null || echo "peers: users failed (see $dir)" >&2 ;;
    *)
        [ "$have_shared" = 1 ] || continue
        case $part in
        echo) REF=epoll-echo OUT="$dir" "$shared/echo-bench.sh" go-echo epoll-echo asio-echo orvane ;;
        idle) REF=go-echo IDLE_CONNS=${IDLE_CONNS:-10000 max} OUT="$dir" "$shared/idle-bench.sh" go-echo epoll-echo asio-echo orvane ;;
        http) REF=nginx OUT="$dir" "$shared/http-bench.sh" nginx go-http orvane ;;
        *) echo "peers: no part $part" >&2; continue ;;
        esac >/dev/null || echo "peers: $part failed (see $dir)" >&2
        ;;
    esac
    summary+=("$part")
done

{
    echo "## Beside the peers"
    for part in "${summary[@]}"; do
        dir=$OUT/peers-$part
        echo
        case $part in
        echo) [ -s "$dir/echo.tsv" ] && echo_table "$dir/echo.tsv" ;;
        idle) [ -s "$dir/idle.tsv" ] && idle_table "$dir/idle.tsv" ;;
        esac
        [ -s "$dir/summary.md" ] && { echo; cat "$dir/summary.md"; } || echo "($part: no summary, see $dir)"
    done
} >"$OUT/summary.md"
cat "$OUT/summary.md"
