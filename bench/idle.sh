#!/usr/bin/env bash
# Figure 1, idle sessions: N presence clients each echo one byte and are then
# held; the service's resident memory (Rss of /proc/PID/smaps_rollup) before
# connecting and after the hold. The service starts its Max workers at
# start-up, so "before" already holds them: the per-session figure that
# counts is (after - Rss of an idle service with --max 64) / N, beside the
# plain growth (after - before) / N.
#
# env: REPEAT=3 IDLE_CONNS="10000 max" (session counts; max: as many as the
#      open-file limit allows, less a reserve) HOLD=2
#      PEERS='name=command {PORT};...' ORVANE_BIN LOADGEN OUT
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
HOLD=${HOLD:-2}
limit=$(( $(ulimit -Hn) - 1000 ))
counts=()
for n in ${IDLE_CONNS:-10000 max}; do
    [ "$n" = max ] && n=$limit
    [ "$n" -le "$limit" ] || { log "skipping $n sessions: the open-file limit allows $limit"; continue; }
    [[ " ${counts[*]-} " == *" $n "* ]] || counts+=("$n")
done
[ ${#counts[@]} -gt 0 ] || die "no session count fits the open-file limit"

raw=$OUT/idle.tsv
printf 'rep\ttarget\tconns\trss_ref_kb\trss_before_kb\trss_after_kb\tgrowth_b\tper_session_b\topen_s\terrors\n' >"$raw"
IFS=';' read -ra peers <<<"${PEERS:-}"
for rep in $(seq 1 "$REPEAT"); do
    # the reference: the same service with few workers and no session
    start_service ref 64
    sleep 1
    ref=$(awk '/^Rss:/{print $2}' "/proc/$SVC_PID/smaps_rollup")
    stop "$SVC_PID"
    targets=(orvane "${peers[@]}")
    for N in "${counts[@]}"; do
        for t in "${targets[@]}"; do
            [ -n "$t" ] || continue
            if [ "$t" = orvane ]; then
                name=orvane r=$ref
                start_service orvane $((N + 64))
                pid=$SVC_PID port=$SVC_TCP
                sleep 1
            else
                name=${t%%=*} r=0
                start_peer "$name" "${t#*=}"
                pid=$PEER_PID port=$PEER_PORT
            fi
            line=$(load "$LOADGEN" idle --port "$port" --conns "$N" --pid "$pid" --hold "$HOLD" 2>/dev/null | tail -1) || true
            stop "$pid"
            echo "rep=$rep target=$name $line" >>"$OUT/loadgen.log"
            after=$(kv rss_after_kb "$line") before=$(kv rss_before_kb "$line") est=$(kv established "$line")
            per=$(awk -v a="${after:-0}" -v r="$r" -v n="${est:-0}" 'BEGIN { if (n > 0) printf "%.0f", (a - r) * 1024 / n; else print 0 }')
            errs=$(($(kv errors "$line" || echo 1) + $(kv dropped "$line" || echo 0)))
            [ "${est:-0}" = "$N" ] || errs=$((errs + 1))
            printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$name" "$N" "$r" "${before:-0}" "${after:-0}" \
                "$(kv rss_per_session_b "$line")" "$per" "$(kv open_s "$line")" "$errs" >>"$raw"
            log "rep $rep $name x$N: ref ${r} KiB; $line"
        done
    done
done

{
    echo "### Idle sessions (held for ${HOLD} s, fresh service per run)"
    echo
    machine_note
    echo
    echo "| target | sessions | Rss, idle service with --max 64, KiB | Rss before (Max = N + 64), KiB | Rss after, KiB | growth per session, B | (after - idle --max 64) / N, B | errors |"
    echo "|---|---|---|---|---|---|---|---|"
    tail -n +2 "$raw" | cut -f2,3 | awk '!s[$0]++' | while IFS=$'\t' read -r n N; do
        f="\$2==\"$n\" && \$3==$N"
        echo "| $n | $N | $(mmm "$raw" 4 "$f") | $(mmm "$raw" 5 "$f") | $(mmm "$raw" 6 "$f") | $(mmm "$raw" 7 "$f") | $(mmm "$raw" 8 "$f") | $(col "$raw" 10 "$f" | awk '{s+=$1} END {print s+0}') |"
    done
} | tee "$OUT/summary.md"
awk -F'\t' 'NR > 1 && $10 != 0 {bad = 1} END {exit bad}' "$raw" || die "errors in some runs: $raw"
