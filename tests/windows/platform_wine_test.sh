#!/usr/bin/env bash
# The Windows platform layer run under Wine: builds the check program for
# 32-bit and 64-bit Windows and runs the 64-bit one (Debian's wine64 runs no
# 32-bit programs):
#   platform_wine_test.sh SOURCEDIR OUTDIR
set -euo pipefail
top=$1 out=$2/platform
mkdir -p "$out"
for arch in i686 x86_64; do
  "$arch-w64-mingw32-g++-posix" -std=c++17 -Wall -Wextra -Werror -static \
    -I"$top/lib/platform" -I"$top/lib/protocol" \
    "$top/tests/windows/platform_win32_check.cpp" "$top/lib/platform/device.cpp" \
    "$top/lib/platform/platform_win32.cpp" "$top/lib/platform/transport_inprocess.cpp" \
    "$top/lib/platform/transport_win32.cpp" \
    -lsetupapi -o "$out/platform_check_$arch.exe"
done
"$top/tests/windows/wine.sh" "$out/wine" "$out/platform_check_x86_64.exe"
