#!/usr/bin/env bash
# Figure 2, echo ping-pong: every connection sends a SIZE-byte message, waits
# for its whole echo (each byte checked), and sends the next. Round trips per
# second and the p50/p99 of one round trip, per size and connection count.
#
# env: REPEAT=3 SECS=5 WARMUP=1 SIZES="64 1024" CONNS="1 64 1000"
#      PEERS='name=command with {PORT}' (more echo servers, ;-separated)
#      ORVANE_BIN LOADGEN SERVER_CPUS CLIENT_CPUS OUT
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SECS=${SECS:-5} WARMUP=${WARMUP:-1} SIZES=${SIZES:-"64 1024"} CONNS=${CONNS:-"1 64 1000"}
maxc=$(tr ' ' '\n' <<<"$CONNS" | sort -n | tail -1)

declare -A PORT
names=(orvane)
start_service orvane $((maxc + 64))
PORT[orvane]=$SVC_TCP
IFS=';' read -ra peers <<<"${PEERS:-}"
for p in "${peers[@]}"; do
    [ -n "$p" ] || continue
    start_peer "${p%%=*}" "${p#*=}"
    PORT[${p%%=*}]=$PEER_PORT
    names+=("${p%%=*}")
done

raw=$OUT/echo.tsv
printf 'rep\ttarget\tsize\tconns\trt_per_s\tp50_us\tp99_us\terrors\n' >"$raw"
for rep in $(seq 1 "$REPEAT"); do
    for s in $SIZES; do
        for c in $CONNS; do
            for n in "${names[@]}"; do
                line=$(load "$LOADGEN" pingpong --port "${PORT[$n]}" --conns "$c" --size "$s" \
                    --secs "$SECS" --warmup "$WARMUP" 2>&1 | tail -1) || true
                echo "rep=$rep target=$n $line" >>"$OUT/loadgen.log"
                errs=$(kv errors "$line")
                [ "$(kv established "$line")" = "$c" ] || errs=$((${errs:-0} + 1))
                printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$n" "$s" "$c" "$(kv rt_per_s "$line")" \
                    "$(kv p50_us "$line")" "$(kv p99_us "$line")" "${errs:-1}" >>"$raw"
                log "rep $rep $n ${s}B x$c: $line"
            done
        done
    done
done

{
    echo "### Echo ping-pong (${SECS} s after ${WARMUP} s warm-up)"
    echo
    machine_note
    echo
    echo "| size B | conns | target | round trips/s | p50 us | p99 us | errors |"
    echo "|---|---|---|---|---|---|---|"
    for s in $SIZES; do
        for c in $CONNS; do
            for n in "${names[@]}"; do
                f="\$2==\"$n\" && \$3==$s && \$4==$c"
                echo "| $s | $c | $n | $(mmm "$raw" 5 "$f") | $(mmm "$raw" 6 "$f") | $(mmm "$raw" 7 "$f") | $(col "$raw" 8 "$f" | awk '{s+=$1} END {print s+0}') |"
            done
        done
    done
} | tee "$OUT/summary.md"
! grep -qP '\t[1-9][0-9]*$' "$raw" || die "errors in some runs: $raw"
