#!/usr/bin/env bash
# Runs a Windows program under Debian's wine64 in a wine prefix of its own,
# made on first use, and ends that prefix's wine server afterwards:
#   wine.sh PREFIXDIR PROGRAM [ARGS...]
# The program's exit code is passed on; 124 when it ran out of time.
set -uo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
server=$(dirname "$wine")/wineserver
[ -x "$wine" ] || { echo "wine.sh: wine64 missing (scripts/install-deps installs it)" >&2; exit 1; }
mkdir -p "$WINEPREFIX"
timeout 300 "$wine" "$@"
rc=$?
"$server" -k 2>/dev/null
exit $rc
