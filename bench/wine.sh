#!/usr/bin/env bash
# The idle and echo figures (idle.sh, echo.sh) against the Windows build's
# .exe under Wine, for the record: memory and throughput must hold there too,
# though Wine's figures are no targets. The .exe runs through
# tests/wine/orvane-license (its HOME becomes the Windows profile folder), all
# in one Wine prefix of scripts/wine-run --session, whose wineserver runs on
# SERVER_CPUS beside the .exe; the load generator is the Linux build's. The
# idle figure counts the .exe's process only, not the wineserver's share.
# Wine 8.0's wineserver may abort (an assertion in set_fd_events) when the
# idle run's connections are reset; the next .exe starts a new one.
#
# Build the .exe first: scripts/windows-deps && cmake --preset windows &&
# cmake --build --preset windows
#
# env: ORVANE_EXE (default build/windows/src/orvane-license.exe), LOADGEN
#      (default build/default/bench/orvane-loadgen), REPEAT=1,
#      IDLE_CONNS=10000, and idle.sh's and echo.sh's own settings; OUT
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
export ORVANE_EXE=${ORVANE_EXE:-$root/build/windows/src/orvane-license.exe}
export ORVANE_BIN=$root/tests/wine/orvane-license
export LOADGEN=${LOADGEN:-$root/build/default/bench/orvane-loadgen}
export REPEAT=${REPEAT:-1} IDLE_CONNS=${IDLE_CONNS:-10000}
source "$here/lib.sh"
[ -f "$ORVANE_EXE" ] || die "no .exe at $ORVANE_EXE (scripts/windows-deps; cmake --preset windows; cmake --build --preset windows)"
command -v wine >/dev/null || die "wine is not installed (scripts/setup)"
export SERVER_CPUS CLIENT_CPUS OUT

# inside the Wine session: the two figures, one after the other
if [ "${1:-}" = --in-session ]; then
    for s in idle echo; do
        log "== $s under Wine"
        OUT="$OUT/$s" "$here/$s.sh" >/dev/null || log "$s failed (see $OUT/$s)"
    done
    exit 0
fi

taskset -c "$SERVER_CPUS" "$root/scripts/wine-run" --session "$0" --in-session
{
    echo "## Under Wine ($(wine --version 2>/dev/null), $(basename "$ORVANE_EXE"))"
    for s in idle echo; do
        echo
        cat "$OUT/$s/summary.md" 2>/dev/null || echo "($s: no summary)"
    done
} | tee "$OUT/summary.md"
