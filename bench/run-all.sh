#!/usr/bin/env bash
# Every figure of our own scripts, then the peers through the shared bench
# scripts (when that folder is there) with this service as one more target,
# so the ratios come from one run. Summaries are joined in $OUT/summary.md.
#
# env: OUT (default under $TMPDIR/orvane-bench-results), SHARED_BENCH
#      (default ../../shared/bench from this folder), ORVANE_BIN, LOADGEN,
#      and each script's own settings.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
OUT=${OUT:-${TMPDIR:-/tmp}/orvane-bench-results/all-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"
for s in idle echo http relay churn; do
    echo "== $s" >&2
    OUT="$OUT/$s" "$here/$s.sh" >/dev/null || echo "$s failed (see $OUT/$s)" >&2
done
[ "${PEERS_TOO:-1}" = 1 ] && "$here/peers.sh" || true
cat "$OUT"/*/summary.md >"$OUT/summary.md" 2>/dev/null || true
echo "summary: $OUT/summary.md" >&2
