#!/usr/bin/env bash
# Figure 3, HTTP: wrk against /version/ and /users/ of the service, the
# latter with no client online and with ONLINE presence clients held open
# (so /users/ encodes ONLINE addresses per answer). Requests per second and
# p99 latency, per wrk connection count.
#
# env: REPEAT=3 SECS=10 THREADS=2 CONNS="64 256" ONLINE=1000
#      PEERS='name=command {PORT};...' (more HTTP servers, /version/ only)
#      ORVANE_BIN LOADGEN OUT
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SECS=${SECS:-10} THREADS=${THREADS:-2} CONNS=${CONNS:-"64 256"} ONLINE=${ONLINE:-1000}
command -v wrk >/dev/null || die "wrk is not installed (Debian package wrk; scripts/setup with ORVANE_BENCH=1)"
start_service orvane $((ONLINE + 64))
if ! wait_listen "$SVC_PID" "$SVC_HTTP" 3; then
    echo "### HTTP: this build serves no HTTP API on --http-port; nothing measured" | tee "$OUT/summary.md"
    exit 0
fi

raw=$OUT/http.tsv
printf 'rep\ttarget\tpath\tonline\tconns\treq_per_s\tp99_us\terrors\n' >"$raw"
IFS=';' read -ra peers <<<"${PEERS:-}"
declare -A PPORT
for p in "${peers[@]}"; do
    [ -n "$p" ] || continue
    start_peer "${p%%=*}" "${p#*=}"
    PPORT[${p%%=*}]=$PEER_PORT
done
row() { # rep target path online conns url
    local r
    r=$(wrk_run "$6" "$5")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$(tr ' ' '\t' <<<"$r")" >>"$raw"
    log "rep $1 $2 $3 online=$4 -c$5: $r"
}
for rep in $(seq 1 "$REPEAT"); do
    for c in $CONNS; do
        row "$rep" orvane /version/ 0 "$c" "http://127.0.0.1:$SVC_HTTP/version/"
        for n in "${!PPORT[@]}"; do row "$rep" "$n" /version/ 0 "$c" "http://127.0.0.1:${PPORT[$n]}/version/"; done
        row "$rep" orvane /users/ 0 "$c" "http://127.0.0.1:$SVC_HTTP/users/"
    done
    if [ "$ONLINE" -gt 0 ]; then
        start_load holder idle --port "$SVC_TCP" --conns "$ONLINE" --pid "$SVC_PID" --hold 100000
        holder=$LOAD_PID
        wait_text "$RUN_DIR/holder.log" "established $ONLINE" 60 "$holder" || die "could not hold $ONLINE sessions"
        for c in $CONNS; do row "$rep" orvane /users/ "$ONLINE" "$c" "http://127.0.0.1:$SVC_HTTP/users/"; done
        stop "$holder"
        sleep 1
    fi
done

{
    echo "### HTTP (wrk -t$THREADS, ${SECS} s per run)"
    echo
    machine_note
    echo
    echo "| path | clients online | wrk conns | target | req/s | p99 us | errors |"
    echo "|---|---|---|---|---|---|---|"
    tail -n +2 "$raw" | cut -f2-5 | awk -F'\t' '!s[$0]++' | while IFS=$'\t' read -r t p o c; do
        f="\$2==\"$t\" && \$3==\"$p\" && \$4==$o && \$5==$c"
        echo "| $p | $o | $c | $t | $(mmm "$raw" 6 "$f") | $(mmm "$raw" 7 "$f") | $(col "$raw" 8 "$f" | awk '{s+=$1} END {print s+0}') |"
    done
} | tee "$OUT/summary.md"
