#!/usr/bin/env bash
# Figure 4, relays: RELAYS posts to /mardocmdstat/ at once, each relayed to a
# local stand-in for the support service that answers "ok" after DELAY_MS;
# the time until every one is answered, and the echo p99 of ECHO_CONNS
# presence clients during the burst against the second before it.
#
# env: REPEAT=3 RELAYS=1000 DELAY_MS=100 ECHO_CONNS=64 QUIET=1 ORVANE_BIN LOADGEN OUT
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
RELAYS=${RELAYS:-1000} DELAY_MS=${DELAY_MS:-100} ECHO_CONNS=${ECHO_CONNS:-64} QUIET=${QUIET:-1}
stub_port=$(free_port)
start_load stub stub --port "$stub_port" --delay-ms "$DELAY_MS"
wait_listen "$LOAD_PID" "$stub_port" 10 || die "the support stub did not start"
start_service orvane $((ECHO_CONNS + 64)) --support-url "http://127.0.0.1:$stub_port"
if ! wait_listen "$SVC_PID" "$SVC_HTTP" 3; then
    echo "### Relays: this build serves no HTTP API on --http-port; nothing measured" | tee "$OUT/summary.md"
    exit 0
fi
raw=$OUT/relay.tsv
printf 'rep\trelays\tok\tall_answered_ms\techo_quiet_p99_us\techo_busy_p99_us\tp99_ratio\terrors\n' >"$raw"
for rep in $(seq 1 "$REPEAT"); do
    line=$(load "$LOADGEN" relay --http-port "$SVC_HTTP" --tcp-port "$SVC_TCP" --relays "$RELAYS" \
        --echo-conns "$ECHO_CONNS" --quiet "$QUIET" 2>&1 | tail -1) || true
    echo "rep=$rep $line" >>"$OUT/loadgen.log"
    errs=$(( $(kv errors "$line" || echo 1) + $(kv echo_errors "$line" || echo 0) + $(kv failed "$line" || echo 0) + $(kv empty "$line" || echo 0) ))
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$RELAYS" "$(kv ok "$line")" "$(kv all_answered_ms "$line")" \
        "$(kv echo_quiet_p99_us "$line")" "$(kv echo_busy_p99_us "$line")" "$(kv p99_ratio "$line")" "$errs" >>"$raw"
    log "rep $rep: $line"
    sleep 1
done
{
    echo "### Relays ($RELAYS at once to a stub answering \"ok\" after $DELAY_MS ms; $ECHO_CONNS echo clients alongside)"
    echo
    machine_note
    echo
    echo "| relays | answered \"ok\" | all answered after, ms | echo p99 quiet, us | echo p99 during, us | during / quiet | errors |"
    echo "|---|---|---|---|---|---|---|"
    echo "| $RELAYS | $(mmm "$raw" 3 1) | $(mmm "$raw" 4 1) | $(mmm "$raw" 5 1) | $(mmm "$raw" 6 1) | $(mmm "$raw" 7 1) | $(col "$raw" 8 | awk '{s+=$1} END {print s+0}') |"
} | tee "$OUT/summary.md"
