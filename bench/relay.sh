#!/usr/bin/env bash
# Figure 4, relays: RELAYS posts to /mardocmdstat/ at once, each relayed to a
# stand-in for the support service that answers "ok" after DELAY_MS; the time
# until every one is answered, and the echo p99 of ECHO_CONNS presence clients
# during the burst against the second before it. Two rows: the stand-in on
# loopback, and on the support host of a site network (tests/e2e/netsite.py)
# across a link of LINK_MS round trip, as a site reaches the support service;
# the second needs root (network namespaces) and is skipped, saying why,
# elsewhere or with LINK_MS=0. A third row has HELD presence sessions held
# open, silent, and a single echo client: the burst when presence is light.
#
# env: REPEAT=3 RELAYS=1000 DELAY_MS=100 ECHO_CONNS=64 QUIET=1 LINK_MS=50 HELD=64 ORVANE_BIN LOADGEN OUT
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
RELAYS=${RELAYS:-1000} DELAY_MS=${DELAY_MS:-100} ECHO_CONNS=${ECHO_CONNS:-64} QUIET=${QUIET:-1} LINK_MS=${LINK_MS:-50}
HELD_ROW=${HELD:-64}

# burst NAME SUPPORT_HOST TSV: the service on the current host ($NETNS)
# relaying to a stub on SUPPORT_HOST (started on $STUB_NETNS), REPEAT bursts,
# a row per burst in TSV. Fails when this build serves no HTTP API.
burst() {
    local name=$1 host=$2 raw=$3 rep line errs stub_port service_ns=${NETNS:-}
    stub_port=$(free_port)
    NETNS=${STUB_NETNS:-}
    start_load "stub-$name" stub --host "$host" --port "$stub_port" --delay-ms "$DELAY_MS" --arrivals 1
    wait_listen "$LOAD_PID" "$stub_port" 10 || die "the support stub did not start"
    local stub_pid=$LOAD_PID
    NETNS=$service_ns
    start_service "orvane-$name" $((ECHO_CONNS + ${HELD:-0} + 64)) --support-url "http://$host:$stub_port"
    wait_listen "$SVC_PID" "$SVC_HTTP" 3 || return 1
    local held_pid=""
    if [ "${HELD:-0}" -gt 0 ]; then
        start_load "held-$name" idle --port "$SVC_TCP" --conns "$HELD" --pid "$SVC_PID" --hold 100000
        held_pid=$LOAD_PID
        sleep 1
    fi
    printf 'rep\trelays\tok\tall_answered_ms\techo_quiet_p99_us\techo_busy_p99_us\tp99_ratio\terrors\techo_rate_kept\tconnect_ms\tstub_spread_ms\n' >"$raw"
    for rep in $(seq 1 "$REPEAT"); do
        line=$(load "$LOADGEN" relay --http-port "$SVC_HTTP" --tcp-port "$SVC_TCP" --relays "$RELAYS" \
            --echo-conns "$ECHO_CONNS" --quiet "$QUIET" 2>&1 | tail -1) || true
        echo "$name rep=$rep $line" >>"$OUT/loadgen.log"
        errs=$(( $(kv errors "$line" || echo 1) + $(kv echo_errors "$line" || echo 0) + $(kv failed "$line" || echo 0) + $(kv empty "$line" || echo 0) ))
        log "$name rep $rep: $line"
        sleep 1
        # The stub tells once it has had no request for half a second.
        spread=$(grep '^arrivals ' "$RUN_DIR/stub-$name.log" | tail -1 || true)
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$RELAYS" "$(kv ok "$line")" "$(kv all_answered_ms "$line")" \
            "$(kv echo_quiet_p99_us "$line")" "$(kv echo_busy_p99_us "$line")" "$(kv p99_ratio "$line")" "$errs" \
            "$(rate_kept "$line")" "$(kv connect_ms "$line")" "$(kv last_ms "$spread")" >>"$raw"
    done
    [ -z "$held_pid" ] || stop "$held_pid"
    stop "$SVC_PID"
    stop "$stub_pid"
}

# rate_kept LINE: the echo round trips a second during the burst against the
# quiet second before it (the load generator counts the quiet one from 0.2 s
# in). A closed loop of echo clients takes whatever CPU it is given: the
# rate it keeps is the share of the CPUs that the relays did not get.
rate_kept() {
    awk -v q="$(kv echo_quiet_n "$1")" -v b="$(kv echo_busy_n "$1")" -v ms="$(kv all_answered_ms "$1")" -v quiet="$QUIET" \
        'BEGIN { if (q > 0 && ms > 0 && quiet > 0.2) printf "%.2f", (b / ms) / (q / ((quiet - 0.2) * 1000)); else print "-" }'
}

# row LABEL TSV: the summary's row of one burst's runs
row() {
    echo "| $1 | $RELAYS | $(mmm "$2" 3 1) | $(mmm "$2" 4 1) | $(mmm "$2" 5 1) | $(mmm "$2" 6 1) | $(mmm "$2" 7 1) | $(mmm "$2" 9 1) | $(mmm "$2" 10 1) | $(mmm "$2" 11 1) | $(col "$2" 8 | awk '{s+=$1} END {print s+0}') |"
}

if ! burst loopback 127.0.0.1 "$OUT/relay.tsv"; then
    echo "### Relays: this build serves no HTTP API on --http-port; nothing measured" | tee "$OUT/summary.md"
    exit 0
fi
[ "$HELD_ROW" -gt 0 ] && HELD=$HELD_ROW ECHO_CONNS=1 burst light 127.0.0.1 "$OUT/relay-light.tsv"
link_note=""
if [ "$LINK_MS" -gt 0 ]; then
    if start_site $((LINK_MS / 2)); then
        STUB_NETNS=$SITE_SUP NETNS=$SITE_SRV burst link "$SITE_SUPPORT" "$OUT/relay-link.tsv"
    else
        link_note="Across a link: not measured ($SITE_WHY)."
    fi
fi
{
    echo "### Relays ($RELAYS at once to a stub answering \"ok\" after $DELAY_MS ms; $ECHO_CONNS echo clients alongside)"
    echo
    machine_note
    echo
    echo "| support stub | relays | answered \"ok\" | all answered after, ms | echo p99 quiet, us | echo p99 during, us | during / quiet | echo rate kept | connects issued in, ms | requests reached the stub in, ms | errors |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    row "loopback" "$OUT/relay.tsv"
    [ -s "$OUT/relay-light.tsv" ] && row "loopback, $HELD_ROW silent sessions and 1 echo client" "$OUT/relay-light.tsv"
    [ -s "$OUT/relay-link.tsv" ] && row "support host across a $LINK_MS ms round trip" "$OUT/relay-link.tsv"
    [ -z "$link_note" ] || { echo; echo "$link_note"; }
} | tee "$OUT/summary.md"
