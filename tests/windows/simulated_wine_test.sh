#!/usr/bin/env bash
# vq9drv.dll, the simulator module (vq9sim-inprocess.dll) and VortaDemo.exe
# built for one Windows architecture, with ACE from Debian's source package
# (scripts/build-ace-mingw), and run under Wine on boards the library
# simulates in process (VQ9DRV_SIMULATE): the DLL's export directory against
# vq9drv.def, the demo's frequency measurement, the exports from a C program
# (api_wine_check.c) and the unload with a board open (unload_wine_check.cpp):
#   simulated_wine_test.sh SOURCEDIR OUTDIR ARCH
# ARCH is x86_64 or i686; 32-bit programs need Debian's wine32
# (scripts/check-windows installs it).
set -euo pipefail
top=$1 out=$2 arch=$3
prefix=$out/prefix-$arch
build=$out/build-$arch
run=$out/run-$arch
"$top/scripts/build-ace-mingw" "$arch" "$prefix" "$out/ace"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-$arch.cmake" -DVQ9_WINDOWS_PREFIX="$prefix" \
    >"$out/configure-$arch.log" || { cat "$out/configure-$arch.log"; exit 1; }
fi
cmake --build "$build" -j2

fail() { echo "FAIL ($arch): $*"; [ -f "$run/out" ] && { echo "--- output:"; cat "$run/out"; }; exit 1; }

dll=$build/lib/vq9drv.dll
def=$top/lib/api/vq9drv.def
"$top/tests/windows/check_dll_exports.sh" "$arch" "$dll" "$def" || fail "the DLL's exports"

# The test programs: the C one bound to the DLL by the names of the .def.
rm -rf "$run" && mkdir -p "$run"
flags=(-Wall -Wextra -Werror -static -I"$top/include")
"$arch-w64-mingw32-dlltool" -d "$def" -D vq9drv.dll -l "$run/libvq9drv.dll.a"
"$arch-w64-mingw32-gcc-posix" -std=c99 "${flags[@]}" "$top/tests/windows/api_wine_check.c" \
  "$run/libvq9drv.dll.a" -o "$run/api_wine_check.exe"
"$arch-w64-mingw32-g++-posix" -std=c++17 "${flags[@]}" -I"$top/lib/platform" -I"$top/lib/protocol" \
  -I"$top/lib/core" "$top/tests/windows/unload_wine_check.cpp" -o "$run/unload_wine_check.exe"
cp "$dll" "$build/lib/vq9sim-inprocess.dll" "$build/demo/VortaDemo.exe" "$run/"

# Board 0 as the checks and the demo expect it; Wine hands the variable on,
# and the module opens the file by its Windows name.
cat >"$run/boards.json" <<'JSON'
{"boards": [{"ain": {"3": 1.25, "5": -2.5}, "din": [0, 4660, 0], "clock_in": {"3": 5000000}}]}
JSON
export VQ9DRV_SIMULATE="Z:$run/boards.json"
# A Wine prefix of its own, made by the first run (bounded like every run).
wine_prefix=$(mktemp -d)
trap 'rm -rf "$wine_prefix"' EXIT
# Runs $1 under Wine, its output in $run/out and its exit code in rc.
run_wine() {
  set +e
  "$top/tests/windows/wine.sh" "$wine_prefix" "$@" </dev/null >"$run/out" 2>&1
  rc=$?
  set -e
  sed -i 's/\r$//' "$run/out"  # the programs' line ends are Windows ones
}

run_wine "$run/api_wine_check.exe" "Z:$def"
[ "$rc" -eq 0 ] || fail "the exports from a C program: exit code $rc"
tail -n1 "$run/out"

run_wine "$run/unload_wine_check.exe"
[ "$rc" -eq 0 ] || fail "the unload with a board open: exit code $rc"
tail -n1 "$run/out"

# The demo measures 5 MHz on counter channel 3 ten times, as on Linux.
run_wine "$run/VortaDemo.exe"
[ "$rc" -eq 0 ] || fail "VortaDemo.exe: exit code $rc"
source "$top/tests/demo/frequency_report.sh"
check_frequency_report "$run/out"
echo "VortaDemo.exe ($arch) under Wine: ten lines of 5 MHz on a simulated board"
