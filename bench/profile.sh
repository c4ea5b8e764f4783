#!/usr/bin/env bash
# Instruction profile of one fixed workload, for the places where a figure
# misses its target (perf counters are not available in these VMs): the
# service runs under valgrind --tool=callgrind, the counters are zeroed once
# it is up, the workload runs, and the counters are dumped. Prints the
# instructions per operation and the functions with the most own cost.
#
# usage: profile.sh echo|users|churn|relay   env: OPS (count), ORVANE_BIN LOADGEN OUT
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
what=${1:-echo}
command -v valgrind >/dev/null || die "valgrind is not installed"
ORVANE_BIN_REAL=$ORVANE_BIN
stub_args=()
if [ "$what" = relay ]; then
    sp=$(free_port)
    start_load stub stub --port "$sp" --delay-ms 100
    wait_listen "$LOAD_PID" "$sp" 10 || die "stub did not start"
    stub_args=(--support-url "http://127.0.0.1:$sp")
fi
# the service under callgrind: start_service runs $ORVANE_BIN
cat >"$RUN_DIR/vg.sh" <<VG
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.out" "$ORVANE_BIN_REAL" "\$@"
VG
chmod +x "$RUN_DIR/vg.sh"
ORVANE_BIN=$RUN_DIR/vg.sh
start_service orvane 1100 "${stub_args[@]}"
wait_listen "$SVC_PID" "$SVC_HTTP" 30 || true
vg=$(pgrep -P "$SVC_PID" -f callgrind || echo "$SVC_PID")
case $what in
echo) ops=${OPS:-20000}; per=$((ops / 64)); ops=$((per * 64))
      load "$LOADGEN" pingpong --port "$SVC_TCP" --conns 64 --size 64 --msgs 1 --timeout 60 >/dev/null
      callgrind_control -z "$vg" >/dev/null
      load "$LOADGEN" pingpong --port "$SVC_TCP" --conns 64 --size 64 --msgs "$per" --timeout 120 ;;
users) start_load holder idle --port "$SVC_TCP" --conns 1000 --pid "$SVC_PID" --hold 100000
      wait_text "$RUN_DIR/holder.log" "established 1000" 120 "$LOAD_PID" || die "holder failed"
      callgrind_control -z "$vg" >/dev/null
      o=$(load wrk -t1 -c4 -d5s "http://127.0.0.1:$SVC_HTTP/users/"); echo "$o"
      ops=$(awk '/requests in/{print $1}' <<<"$o") ;;
churn) ops=${OPS:-5000}
      callgrind_control -z "$vg" >/dev/null
      o=$(load "$LOADGEN" churn --port "$SVC_TCP" --conns 16 --secs 5 --warmup 0); echo "$o"
      ops=$(kv sessions "$o") ;;
relay) callgrind_control -z "$vg" >/dev/null
      load "$LOADGEN" relay --http-port "$SVC_HTTP" --tcp-port "$SVC_TCP" --relays "${OPS:-200}" --echo-conns 1 --quiet 0.2 --timeout 60 || true
      ops=${OPS:-200} ;;
*) die "unknown workload $what" ;;
esac
callgrind_control -d "$vg" >/dev/null
sleep 1
f=$(ls -t "$OUT"/callgrind.out* | head -1)
total=$(callgrind_annotate "$f" 2>/dev/null | awk '/PROGRAM TOTALS/{gsub(/,/, "", $1); print $1}')
echo "workload $what: $ops operations, $total instructions, $(awk -v t="$total" -v o="$ops" 'BEGIN{printf "%.0f", t/o}') per operation"
callgrind_annotate --threshold=100 "$f" 2>/dev/null | sed -n '/file:function/,$p' | head -30
