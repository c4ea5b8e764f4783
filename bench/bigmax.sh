#!/usr/bin/env bash
# Figure 6, a large Max: the service started with --max N (a site that sets a
# large bound "to be safe"), no client yet. The time from its exec to the
# first one-byte echo on the presence port (orvane-loadgen startup connects
# and sends in a tight loop), and its resident memory once it serves: VmRSS
# of /proc/PID/status at that echo, and again SETTLE seconds later. Each
# descriptor is a connection, so a large Max needs no larger open-file limit.
#
# env: REPEAT=3 MAXES="1000000 100000" SETTLE=1 ORVANE_BIN LOADGEN OUT
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
MAXES=${MAXES:-"1000000 100000"} SETTLE=${SETTLE:-1}

raw=$OUT/bigmax.tsv
printf 'rep\tmax\tfirst_echo_ms\tlisten_ms\tvmrss_kb\tvmrss_settled_kb\trss_settled_kb\terrors\n' >"$raw"
for rep in $(seq 1 "$REPEAT"); do
    for m in $MAXES; do
        home=$(mktemp -d "$RUN_DIR/home.XXXXXX")
        mkdir -p "$home/Documents/Orvane"
        http=$(free_port) tcp=$(free_port)
        # the load generator starts the service (pinned to SERVER_CPUS, with
        # the HOME it inherits) as its child, and stops it after the measurement
        HOME="$home" start_load "max$m" startup --port "$tcp" --cpus "$SERVER_CPUS" --settle "$SETTLE" \
            --out "$RUN_DIR/max$m-$rep.out" -- "$ORVANE_BIN" --max "$m" \
            --http-port "$http" --tcp-port "$tcp" --support-url http://127.0.0.1:9
        wait "$LOAD_PID" || true
        forget_pid "$LOAD_PID"
        line=$(tail -1 "$RUN_DIR/max$m.log")
        echo "rep=$rep max=$m $line" >>"$OUT/loadgen.log"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$m" "$(kv first_echo_ms "$line")" "$(kv listen_ms "$line")" \
            "$(kv vmrss_kb "$line")" "$(kv vmrss_settled_kb "$line")" "$(kv rss_settled_kb "$line")" \
            "$(kv errors "$line" || echo 1)" >>"$raw"
        log "rep $rep max $m: $line"
        rm -rf "$home"
    done
done

{
    echo "### Large Max (fresh service per run, no client; VmRSS of /proc/PID/status)"
    echo
    machine_note
    echo
    echo "| Max | exec to first echo, ms | exec to listening, ms | VmRSS at first echo, KiB | VmRSS ${SETTLE} s later, KiB | Rss (smaps_rollup) then, KiB | errors |"
    echo "|---|---|---|---|---|---|---|"
    for m in $MAXES; do
        f="\$2==$m"
        echo "| $m | $(mmm "$raw" 3 "$f") | $(mmm "$raw" 4 "$f") | $(mmm "$raw" 5 "$f") | $(mmm "$raw" 6 "$f") | $(mmm "$raw" 7 "$f") | $(col "$raw" 8 "$f" | awk '{s+=$1} END {print s+0}') |"
    done
} | tee "$OUT/summary.md"
awk -F'\t' 'NR > 1 && $8 != 0 {bad = 1} END {exit bad}' "$raw" || die "errors in some runs: $raw"
