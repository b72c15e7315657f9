#!/usr/bin/env bash
# The export directory of a vq9drv.dll holds the names and ordinals of
# vq9drv.def and no more (objdump lists each name with its ordinal less the
# base):
#   check_dll_exports.sh ARCH DLL DEFFILE
set -euo pipefail
arch=$1 dll=$2 def=$3
headers=$("$arch-w64-mingw32-objdump" -p "$dll")
grep -q "^Ordinal Base[[:space:]]*1$" <<<"$headers" || { echo "the DLL's ordinal base is not 1"; exit 1; }
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
       on && NF == 0 {exit}
       on {gsub(/[][]/, ""); print $1 + 1, $2}' <<<"$headers")
expected=$(awk '/^EXPORTS/ {on = 1; next} on && NF {sub(/@/, "", $2); print $2, $1}' "$def")
[ "$exports" = "$expected" ] || { diff <(echo "$expected") <(echo "$exports") || true;
  echo "the DLL's exports differ from $def"; exit 1; }
