#!/usr/bin/env bash
# /users/ with ONLINE clients online beside nginx serving the same answer as
# a static file: ONLINE presence clients are held open (orvane-loadgen idle),
# the service's /users/ answer is fetched once, written to the run folder and
# served by an nginx of our own config (nginx-static.conf.in, one worker per
# server CPU); then wrk on both, interleaved, and the ratio of the medians.
#
# env: REPEAT=3 SECS=10 THREADS=2 CONNS=64 ONLINE=1000 WARMUP=2 NGINX
#      ORVANE_BIN LOADGEN OUT
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SECS=${SECS:-10} THREADS=${THREADS:-2} CONNS=${CONNS:-64} ONLINE=${ONLINE:-1000} WARMUP=${WARMUP:-2}
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
command -v wrk >/dev/null || die "wrk is not installed (Debian package wrk)"
[ -x "$NGINX" ] || die "nginx is not installed (Debian package nginx-light; or set NGINX)"
command -v curl >/dev/null || die "curl is not installed (Debian package curl)"

start_service orvane $((ONLINE + 64))
wait_listen "$SVC_PID" "$SVC_HTTP" 5 || die "the service serves no HTTP on $SVC_HTTP"
start_load holder idle --port "$SVC_TCP" --conns "$ONLINE" --pid "$SVC_PID" --hold 100000
wait_text "$RUN_DIR/holder.log" "established $ONLINE" 60 "$LOAD_PID" || die "could not hold $ONLINE sessions"

# the service's own answer, as a static file for nginx
www=$RUN_DIR/nginx
mkdir -p "$www/tmp"
curl -sS -D "$www/headers" -o "$www/users.json" "http://127.0.0.1:$SVC_HTTP/users/" || die "GET /users/ failed"
grep -q "\"on\":$ONLINE}\$" "$www/users.json" || die "/users/ does not list $ONLINE clients: $(head -c 200 "$www/users.json")"
type=$(awk -F': ' 'tolower($1) == "content-type" {sub(/\r$/, "", $2); print $2}' "$www/headers")
cp "$www/users.json" "$OUT/users.json"
ngx_port=$(free_port)
sed -e "s|@WORKERS@|$(expand_cpus "$SERVER_CPUS" | wc -w)|; s|@PORT@|$ngx_port|; s|@DIR@|$www|g; s|@TYPE@|${type:-text/plain}|; s|@USER@|$(id -un)|" \
    "$BENCH_DIR/nginx-static.conf.in" >"$www/nginx.conf"
start_pinned nginx "$ngx_port" "$NGINX" -p "$www" -c "$www/nginx.conf" -e "$www/error.log"
curl -sS -o "$www/check.json" "http://127.0.0.1:$ngx_port/users/" || die "GET /users/ of nginx failed"
cmp -s "$www/users.json" "$www/check.json" || die "nginx does not serve the same body"
bytes=$(wc -c <"$www/users.json")
log "body: $bytes bytes, $type"

declare -A URL=([orvane]="http://127.0.0.1:$SVC_HTTP/users/" [nginx]="http://127.0.0.1:$ngx_port/users/")
if [ "$WARMUP" != 0 ]; then
    for n in orvane nginx; do SECS=$WARMUP wrk_run "${URL[$n]}" 64 >/dev/null; done
fi
raw=$OUT/users-static.tsv
printf 'rep\ttarget\tconns\treq_per_s\tp99_us\terrors\n' >"$raw"
for rep in $(seq 1 "$REPEAT"); do
    for c in $CONNS; do
        for n in orvane nginx; do
            r=$(wrk_run "${URL[$n]}" "$c")
            printf '%s\t%s\t%s\t%s\n' "$rep" "$n" "$c" "$(tr ' ' '\t' <<<"$r")" >>"$raw"
            log "rep $rep $n -c$c: $r"
        done
    done
done

{
    echo "### /users/ with $ONLINE clients online beside nginx serving the same $bytes bytes as a static file (wrk -t$THREADS, ${SECS} s per run)"
    echo
    machine_note
    echo
    echo "| wrk conns | target | req/s | x nginx | p99 us | errors |"
    echo "|---|---|---|---|---|---|"
    for c in $CONNS; do
        ref=$(median "$raw" 4 "\$2==\"nginx\" && \$3==$c")
        for n in orvane nginx; do
            f="\$2==\"$n\" && \$3==$c"
            echo "| $c | $n | $(mmm "$raw" 4 "$f") | $(ratio "$(median "$raw" 4 "$f")" "$ref") | $(mmm "$raw" 5 "$f") | $(col "$raw" 6 "$f" | awk '{s+=$1} END {print s+0}') |"
        done
    done
} | tee "$OUT/summary.md"
