#!/usr/bin/env bash
# Builds vq9drv.dll and VortaDemo.exe for 64-bit Windows with mingw-w64 (ACE
# from Debian's source package, scripts/build-ace-mingw), checks the DLL's
# export ordinals and runs the demo under Wine, where no board is installed:
#   demo_wine_test.sh SOURCEDIR OUTDIR
set -euo pipefail
top=$1 out=$2
prefix=$out/prefix-x86_64
build=$out/build-x86_64
run=$out/demo-run
"$top/scripts/build-ace-mingw" x86_64 "$prefix" "$out/ace"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DVQ9_WINDOWS_PREFIX="$prefix" \
    >"$out/configure-x86_64.log" || { cat "$out/configure-x86_64.log"; exit 1; }
fi
cmake --build "$build"

fail() { echo "FAIL: $*"; [ -f "$run/out" ] && { echo "--- output:"; cat "$run/out"; }; exit 1; }

dll=$build/lib/vq9drv.dll
"$top/tests/windows/check_dll_exports.sh" x86_64 "$dll" "$top/lib/api/vq9drv.def" ||
  fail "the DLL's exports"

rm -rf "$run" && mkdir -p "$run/alone"
cp "$build/demo/VortaDemo.exe" "$dll" "$run/"
cp "$build/demo/VortaDemo.exe" "$run/alone/"
expect() { grep -qF -- "$1" "$run/out" || fail "missing line: $1"; }
source "$top/tests/demo/no_board_report.sh"
# Runs the demo at $1 under Wine, its output in $run/out and its exit code in rc.
run_demo() {
  set +e
  "$top/tests/windows/wine.sh" "$out/wine" "$1" </dev/null >"$run/out" 2>&1
  rc=$?
  set -e
}

run_demo "$run/VortaDemo.exe"
[ "$rc" -eq 0 ] || fail "exit code $rc without a board"
check_no_board_report "$run/out"

run_demo "$run/alone/VortaDemo.exe"
[ "$rc" -eq 1 ] || fail "exit code $rc without the DLL, want 1"
expect "Can't load the library vq9drv.DLL"
echo "VortaDemo.exe under Wine: no board, error report, exit codes right"
