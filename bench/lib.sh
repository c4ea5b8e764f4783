# shellcheck shell=bash disable=SC2034
# Shared by the bench scripts; sourced, not run.
#
# Every process a script starts is recorded by PID; the EXIT trap (also on
# INT and TERM) stops each one (TERM, at most 5 s, then KILL) and removes
# the run folder. Servers run in a session of their own (setsid), so Ctrl-C
# on the terminal reaches the script and not the servers, and the stop
# reaches only the process group that we started.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$BENCH_DIR/stats.sh"
ROOT_DIR="$(cd "$BENCH_DIR/.." && pwd)"
ORVANE_BIN=${ORVANE_BIN:-$ROOT_DIR/build/default/src/orvane-license}
LOADGEN=${LOADGEN:-$(dirname "$(dirname "$ORVANE_BIN")")/bench/orvane-loadgen}
REPEAT=${REPEAT:-3}
RUN_DIR="$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench.XXXXXX")"
PIDS=()

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

stop_pid() {
    local pid=$1 i
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
        for i in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || break
            [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]; then
            kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    wait "$pid" 2>/dev/null || true
}

forget_pid() {
    local keep=() p
    for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
    PIDS=("${keep[@]}")
}

stop() { stop_pid "$1"; forget_pid "$1"; }

cleanup() {
    local p
    set +e
    trap - EXIT INT TERM
    for p in "${PIDS[@]}"; do stop_pid "$p"; done
    PIDS=()
    if [ -n "${BENCH_KEEP_RUN:-}" ]; then log "run folder kept: $RUN_DIR"; else rm -rf "$RUN_DIR"; fi
}
trap cleanup EXIT
trap 'log interrupted; exit 130' INT
trap 'log terminated; exit 143' TERM

[ -x "$ORVANE_BIN" ] || die "no service binary at $ORVANE_BIN (set ORVANE_BIN)"
[ -x "$LOADGEN" ] || die "no load generator at $LOADGEN (set LOADGEN; it is built with the service)"

# CPU sets: the service gets SERVER_CPUS (default: the first 2 CPUs this
# process may use), the load everything else. With under 4 CPUs both share.
expand_cpus() {
    local part out=() parts
    IFS=, read -ra parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
    done
    echo "${out[@]}"
}
read -ra _cpus <<<"$(expand_cpus "$(awk '/^Cpus_allowed_list/{print $2}' /proc/self/status)")"
if [ ${#_cpus[@]} -ge 4 ]; then
    SERVER_CPUS=${SERVER_CPUS:-$(echo "${_cpus[@]:0:2}" | tr ' ' ,)}
    CLIENT_CPUS=${CLIENT_CPUS:-$(echo "${_cpus[@]:2}" | tr ' ' ,)}
else
    SERVER_CPUS=${SERVER_CPUS:-$(echo "${_cpus[@]}" | tr ' ' ,)}
    CLIENT_CPUS=${CLIENT_CPUS:-$SERVER_CPUS}
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# on_host: the words that run a command on host $NETNS of a site network
# (start_site), or none when NETNS is empty: the scripts' own machine
on_host() { if [ -n "${NETNS:-}" ]; then echo ip netns exec "$NETNS"; fi; }

# shellcheck disable=SC2046 # on_host gives words
load() { taskset -c "$CLIENT_CPUS" $(on_host) "$@"; }

port_used() { [ -n "$(ss -Htan "( sport = :$1 )" 2>/dev/null | head -1)" ]; }

# free_port: a port below the ephemeral range that no socket holds now and
# that this run has not handed out yet
free_port() {
    local p i
    touch "$RUN_DIR/ports"
    for i in $(seq 1 500); do
        p=$((20000 + RANDOM % 12000))
        grep -qx "$p" "$RUN_DIR/ports" && continue
        port_used "$p" && continue
        echo "$p" >>"$RUN_DIR/ports"
        echo "$p"
        return 0
    done
    die "no free port"
}

# shellcheck disable=SC2046
listening() { [ -n "$($(on_host) ss -Hltn "( sport = :$1 )" 2>/dev/null | head -1)" ]; }

# wait_listen PID PORT [SECONDS]: until PORT listens; fails when PID ends
wait_listen() {
    local i
    for i in $(seq 1 $((${3:-20} * 20))); do
        listening "$2" && return 0
        kill -0 "$1" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# start_service NAME MAX [ARGS...]: the service pinned to SERVER_CPUS with a
# fresh HOME on two free ports (on host $NETNS when set); sets SVC_PID,
# SVC_HTTP, SVC_TCP, SVC_HOME. Its standard output and error go to
# $RUN_DIR/NAME.out and NAME.err.
start_service() {
    local name=$1 max=$2
    shift 2
    SVC_HOME=$(mktemp -d "$RUN_DIR/home.XXXXXX")
    mkdir -p "$SVC_HOME/Documents/Orvane"
    SVC_HTTP=$(free_port)
    SVC_TCP=$(free_port)
    local args=("$@")
    [ ${#args[@]} -gt 0 ] || args=(--support-url http://127.0.0.1:9)
    # shellcheck disable=SC2046
    setsid taskset -c "$SERVER_CPUS" $(on_host) env HOME="$SVC_HOME" "$ORVANE_BIN" --max "$max" \
        --http-port "$SVC_HTTP" --tcp-port "$SVC_TCP" "${args[@]}" \
        >"$RUN_DIR/$name.out" 2>"$RUN_DIR/$name.err" </dev/null &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    wait_listen "$SVC_PID" "$SVC_TCP" 20 || { tail -5 "$RUN_DIR/$name.err" >&2; die "$name did not listen on $SVC_TCP"; }
}

# start_peer NAME COMMAND: another server for comparison, run by bash after
# {PORT} is replaced by a free port; COMMAND must be or exec the server.
# Sets PEER_PID and PEER_PORT.
start_peer() {
    local name=$1 cmd=$2
    PEER_PORT=$(free_port)
    cmd=${cmd//\{PORT\}/$PEER_PORT}
    start_pinned "$name" "$PEER_PORT" bash -c "exec $cmd"
}

# start_pinned NAME PORT COMMAND...: COMMAND (the server itself) pinned to
# SERVER_CPUS in a session of its own, until it listens on PORT; output to
# $RUN_DIR/NAME.out. Sets PEER_PID.
start_pinned() {
    local name=$1 port=$2
    shift 2
    setsid taskset -c "$SERVER_CPUS" "$@" >"$RUN_DIR/$name.out" 2>&1 </dev/null &
    PEER_PID=$!
    PIDS+=("$PEER_PID")
    wait_listen "$PEER_PID" "$port" 20 || { tail -5 "$RUN_DIR/$name.out" >&2; die "$name did not listen"; }
}

# wrk_run URL CONNS: "req_per_s p99_us errors" of one wrk run of SECS seconds
# with THREADS threads (defaults 10 and 2); wrk's output goes to $OUT/wrk.log
wrk_run() {
    local o rps p99 errs
    o=$(load wrk -t"${THREADS:-2}" -c"$2" -d"${SECS:-10}s" --latency "$1" 2>&1) || true
    echo "$o" >>"$OUT/wrk.log"
    rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$o")
    p99=$(awk '$1 == "99%" { v = $2; u = v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v)
        m = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : 60000000; print v * m }' <<<"$o")
    errs=$(awk '/Non-2xx/{s+=$NF} /Socket errors/{gsub(/,/, ""); s+=$4+$6+$8+$10} END {print s+0}' <<<"$o")
    echo "${rps:-0} ${p99:-0} $errs"
}

# start_load NAME ARGS...: a load-generator process in the background
# (pinned to CLIENT_CPUS, on host $NETNS when set), output to
# $RUN_DIR/NAME.log; sets LOAD_PID.
start_load() {
    local name=$1
    shift
    # shellcheck disable=SC2046
    setsid taskset -c "$CLIENT_CPUS" $(on_host) "$LOADGEN" "$@" >"$RUN_DIR/$name.log" 2>&1 </dev/null &
    LOAD_PID=$!
    PIDS+=("$LOAD_PID")
}

# start_site DELAY_MS: a site network of namespaces (tests/e2e/netsite.py,
# held until the EXIT trap stops it, which removes it) whose support link
# delays DELAY_MS each way. Sets SITE_SRV and SITE_SUP (the server's and the
# support host's namespaces) and SITE_SUPPORT (the support host's address);
# fails with SITE_WHY set to the reason when no site can be made here.
start_site() {
    local said=$RUN_DIR/site.out i up
    setsid python3 "$ROOT_DIR/tests/e2e/netsite.py" --delay-ms "$1" >"$said" 2>&1 </dev/null &
    local pid=$!
    PIDS+=("$pid")
    for i in $(seq 1 600); do
        up=$(grep '^srv=' "$said" || true)
        if [ -n "$up" ]; then
            SITE_SRV=$(kv srv "$up") SITE_SUP=$(kv sup "$up") SITE_SUPPORT=$(kv support "$up")
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    SITE_WHY=$(tail -1 "$said")
    stop "$pid"
    return 1
}

# wait_text FILE TEXT SECONDS [PID]: until FILE holds TEXT
wait_text() {
    local i
    for i in $(seq 1 $(($3 * 20))); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null && return 1
        sleep 0.05
    done
    return 1
}

machine_note() {
    echo "- $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc --all) CPUs ($(awk -F': ' '/model name/{print $2; exit}' /proc/cpuinfo)), kernel $(uname -r); load average $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "- service on CPUs $SERVER_CPUS, load on $CLIENT_CPUS; open files $(ulimit -n); service $(cd "$ROOT_DIR" && git rev-parse --short HEAD 2>/dev/null || echo '?'); $REPEAT runs, median [min-max]"
}

OUT=${OUT:-${TMPDIR:-/tmp}/orvane-bench-results/$(basename "$0" .sh)-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"
