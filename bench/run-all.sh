#!/usr/bin/env bash
# Every figure of our own scripts, then the peers (peers.sh: the shared bench
# scripts, when that folder is there, with this service as one more target,
# and /users/ beside nginx serving the same body), so the ratios come from
# one run. $OUT/summary.md opens with the figures against the targets
# (targets.sh), then every script's summary.
#
# env: OUT (default under $TMPDIR/orvane-bench-results), SHARED_BENCH
#      (default ../../shared/bench from this folder), ORVANE_BIN, LOADGEN,
#      PEERS_TOO=1 (0: our own scripts only), and each script's own settings.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# What the scripts and the peers need, installed when missing.
"$here/../scripts/setup" --bench
if [ -z "${ORVANE_BIN:-}" ] && [ ! -x "$here/../build/default/src/orvane-license" ]; then
    (cd "$here/.." && cmake --preset default >/dev/null && cmake --build --preset default)
fi
OUT=${OUT:-${TMPDIR:-/tmp}/orvane-bench-results/all-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"
parts=(idle echo http relay churn bigmax)
for s in "${parts[@]}"; do
    echo "== $s" >&2
    OUT="$OUT/$s" "$here/$s.sh" >/dev/null || echo "$s failed (see $OUT/$s)" >&2
done
if [ "${PEERS_TOO:-1}" = 1 ]; then
    echo "== peers" >&2
    OUT="$OUT/peers" "$here/peers.sh" >/dev/null || echo "peers failed (see $OUT/peers)" >&2
    parts+=(peers)
fi
{
    "$here/targets.sh" "$OUT"
    for s in "${parts[@]}"; do
        echo
        cat "$OUT/$s/summary.md" 2>/dev/null || echo "($s: no summary)"
    done
} >"$OUT/summary.md"
echo "summary: $OUT/summary.md" >&2
