#!/usr/bin/env bash
# Figure 5, churn: CONNS loops that each connect, echo 64 bytes (checked) and
# close, as fast as they can; sessions per second, with the service logging
# every arrival, departure and count as it always does.
#
# env: REPEAT=3 SECS=5 WARMUP=1 CONNS=64 ORVANE_BIN LOADGEN OUT
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SECS=${SECS:-5} WARMUP=${WARMUP:-1} CONNS=${CONNS:-64}
start_service orvane $((CONNS + 64))
raw=$OUT/churn.tsv
printf 'rep\tconns\tsessions_per_s\tp50_us\tp99_us\terrors\n' >"$raw"
for rep in $(seq 1 "$REPEAT"); do
    line=$(load "$LOADGEN" churn --port "$SVC_TCP" --conns "$CONNS" --secs "$SECS" --warmup "$WARMUP" 2>&1 | tail -1) || true
    echo "rep=$rep $line" >>"$OUT/loadgen.log"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$CONNS" "$(kv sessions_per_s "$line")" "$(kv p50_us "$line")" \
        "$(kv p99_us "$line")" "$(kv errors "$line" || echo 1)" >>"$raw"
    log "rep $rep: $line"
    sleep 1
done
logged=$(grep -c 'Offline:' "$SVC_HOME/Documents/Orvane/License/log/debug.log" 2>/dev/null || echo 0)
{
    echo "### Churn ($CONNS loops of connect, echo 64 B, close; ${SECS} s after ${WARMUP} s warm-up)"
    echo
    machine_note
    echo
    echo "| conns | sessions/s | p50 us (one session) | p99 us | errors |"
    echo "|---|---|---|---|---|"
    echo "| $CONNS | $(mmm "$raw" 3 1) | $(mmm "$raw" 4 1) | $(mmm "$raw" 5 1) | $(col "$raw" 6 | awk '{s+=$1} END {print s+0}') |"
    echo
    echo "The service logged $logged departures in debug.log over all runs (warm-up included)."
} | tee "$OUT/summary.md"
