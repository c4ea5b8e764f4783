#!/usr/bin/env bash
# The figures of one run-all.sh results folder against this round's targets:
# one row per target with the measured median (and range where it helps),
# the target, and whether the median meets it. Reads only the .tsv files;
# a figure whose file is missing shows as not measured.
#
# usage: targets.sh RESULTS-FOLDER
# shellcheck disable=SC2016 # the filters are awk's, in single quotes
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/stats.sh"
d=${1:?usage: targets.sh RESULTS-FOLDER}
p=$d/peers

# med FILE COLUMN FILTER: the median, or "-" when the file is missing
med() { if [ -s "$1" ]; then median "$@"; else echo -; fi; }
# judge VALUE OP LIMIT: met, **missed** or "not measured"
judge() { awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN { if (v == "-" || v == "") { print "not measured"; exit }
    ok = (op == "<=") ? v + 0 <= l + 0 : v + 0 >= l + 0; print ok ? "met" : "**missed**" }'; }
# both VERDICT VERDICT: met when both are
both() { if [ "$1" = met ] && [ "$2" = met ]; then echo met; elif [ "$1" = "not measured" ]; then echo "$1"; else echo "**missed**"; fi; }
# tx RATIO: "0.93×", or "-" with no figure
tx() { if [ "$1" = - ]; then echo -; else echo "$1×"; fi; }

echo "### Against the targets (medians; peers' ratios from one interleaved run)"
echo
echo "| figure | measured | target | result |"
echo "|---|---|---|---|"

# idle: the peers' run at 10,000 (shared echoload), our own idle.sh beside it
f=$p/peers-idle/idle.tsv
g=$(med "$f" 7 '$2=="orvane" && $3==10000')
own=$(med "$d/idle/idle.tsv" 7 '$2=="orvane" && $3==10000')
ownref=$(med "$d/idle/idle.tsv" 8 '$2=="orvane" && $3==10000')
[ "$g" != - ] || g=$own
echo "| idle session, RSS growth per session at 10,000 | $(fmt "$g") B (asio-echo $(fmt "$(med "$f" 7 '$2=="asio-echo" && $3==10000')"), go-echo $(fmt "$(med "$f" 7 '$2=="go-echo" && $3==10000')"); own loadgen: growth $(fmt "$own"), (after − idle --max 64) / N $(fmt "$ownref")) | ≤ 1,024 B | $(judge "$g" "<=" 1024) |"

# echo: ratios to the epoll and the Go peer
f=$p/peers-echo/echo.tsv
for s in 64 1024; do
    for c in 64 1000; do
        sel="\$3==$s && \$4==$c"
        o=$(med "$f" 5 "\$2==\"orvane\" && $sel")
        re=$(ratio "$o" "$(med "$f" 5 "\$2==\"epoll-echo\" && $sel")") rg=$(ratio "$o" "$(med "$f" 5 "\$2==\"go-echo\" && $sel")")
        echo "| echo $s B × $c | $(tx "$re") epoll-echo, $(tx "$rg") go-echo ($(fmt "$o") round trips/s) | ≥ 1.0× epoll, ≥ 1.3× Go | $(both "$(judge "$re" ">=" 1.0)" "$(judge "$rg" ">=" 1.3)") |"
    done
done
# the echo's p99 at 64 B x 64, against the 592 us of the round before
p99=$(med "$f" 7 '$2=="orvane" && $3==64 && $4==64')
echo "| echo p99, 64 B × 64 | $(fmt "$p99") us (epoll-echo $(fmt "$(med "$f" 7 '$2=="epoll-echo" && $3==64 && $4==64')") us) | ≤ 592 us | $(judge "$p99" "<=" 592) |"

# HTTP: ratio to nginx
f=$p/peers-http/http.tsv
for path in /version/ /users/; do
    for c in 64 256; do
        sel="\$3==$c && \$4==\"$path\""
        o=$(med "$f" 5 "\$2==\"orvane\" && $sel")
        r=$(ratio "$o" "$(med "$f" 5 "\$2==\"nginx\" && $sel")")
        echo "| HTTP $path (none online) × $c | $(tx "$r") nginx ($(fmt "$o") req/s) | ≥ 1.0× nginx | $(judge "$r" ">=" 1.0) |"
    done
done

# /users/ with 1,000 online beside the same body as a static file
f=$p/peers-users/users-static.tsv
o=$(med "$f" 4 '$2=="orvane" && $3==64')
r=$(ratio "$o" "$(med "$f" 4 '$2=="nginx" && $3==64')")
echo "| /users/ with 1,000 online × 64 | $(tx "$r") nginx static file ($(fmt "$o") req/s) | ≥ 0.5× nginx | $(judge "$r" ">=" 0.5) |"

# relays: every run all "ok", the time to the last answer, the echo p99
# ratio; only bursts of 1,000 count (smaller ones show as not measured)
f=$d/relay/relay.tsv
runs=0
[ -s "$f" ] && runs=$(col "$f" 1 '$2==1000' | wc -l)
if [ "$runs" -gt 0 ]; then
    allok=$(col "$f" 1 '$2==1000 && $3==$2' | wc -l)
    ms=$(med "$f" 4 '$2==1000') pr=$(med "$f" 7 '$2==1000')
    ok=$([ "$allok" = "$runs" ] && echo met || echo "**missed**")
    echo "| 1,000 relays to a 100 ms stub | all \"ok\" in $allok of $runs runs; last answer after $(mmm "$f" 4 '$2==1000') ms | all \"ok\" in ≤ 300 ms | $(both "$ok" "$(judge "$ms" "<=" 300)") |"
    echo "| echo p99 during the relays | $(mmm "$f" 7 '$2==1000') × quiet | ≤ 1.5× quiet | $(judge "$pr" "<=" 1.5) |"
else
    echo "| 1,000 relays to a 100 ms stub | - | all \"ok\" in ≤ 300 ms | not measured |"
    echo "| echo p99 during the relays | - | ≤ 1.5× quiet | not measured |"
fi

# churn, at 64 loops
f=$d/churn/churn.tsv
v=-
[ -s "$f" ] && [ "$(col "$f" 1 '$2==64' | wc -l)" -gt 0 ] && v=$(med "$f" 3 '$2==64')
echo "| churn, sessions/s | $([ "$v" != - ] && mmm "$f" 3 '$2==64' || echo -) | ≥ 25,000 | $(judge "$v" ">=" 25000) |"

# a large Max: memory once serving (the later VmRSS) and the first echo
f=$d/bigmax/bigmax.tsv
kb=$(med "$f" 6 '$2==1000000') ms=$(med "$f" 3 '$2==1000000')
# MB of 10^6 bytes
mb() { awk -v k="$1" 'BEGIN { if (k == "-") print "-"; else printf "%.1f", k * 1024 / 1e6 }'; }
if [ -s "$f" ]; then
    m1=$(mmm "$f" 3 '$2==1000000') k2=$(med "$f" 6 '$2==100000') t2=$(med "$f" 3 '$2==100000')
    echo "| \`Max\` 1,000,000: RSS once serving, time to the first echo | $(fmt "$(mb "$kb")") MB, $m1 ms (\`Max\` 100,000: $(fmt "$(mb "$k2")") MB, $(fmt "$t2") ms) | ≤ 64 MB, ≤ 100 ms | $(both "$(judge "$kb" "<=" 62500)" "$(judge "$ms" "<=" 100)") |"
else
    echo "| \`Max\` 1,000,000 | - | ≤ 64 MB, ≤ 100 ms | not measured |"
fi
