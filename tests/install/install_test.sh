#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds a small C application
# against it with pkg-config and with find_package, and runs both against
# the installed vq9sim, counts interrupts of a counter running in real
# time, and runs the installed vq9 command.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
daemon=
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/vq9drv.h bin/vq9sim bin/VortaDemo; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name 'libvq9drv.so.*.*.*' | head -n1)")

# pkg-config
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs vq9drv)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Werror "$src/hello_board.c" $flags -Wl,-rpath,"$libdir" \
   -o "$work/hello_pkgconfig"

cc -std=c99 -Wall -Wextra -Werror "$src/count_interrupts.c" $flags -Wl,-rpath,"$libdir" \
   -o "$work/count_interrupts"

# find_package
cmake -S "$src/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DHELLO_SOURCE="$src/hello_board.c" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/consumer" >/dev/null

mkdir -m 700 "$work/dev"
export VQ9DRV_DEVICE_DIR=$work/dev
"$prefix/bin/vq9sim" serve --dir "$work/dev" &
daemon=$!
for _ in $(seq 100); do
  "$prefix/bin/vq9sim" state --dir "$work/dev" 0 >/dev/null 2>&1 && break
  sleep 0.1
done

"$work/hello_pkgconfig"
"$work/consumer/hello_board"
# What the application did shows in the simulator's state while it holds
# the board open (closing the board switches battery and watchdog off).
coproc HELLO { "$work/hello_pkgconfig" hold; }
hello_pid=$HELLO_PID  # bash drops HELLO_PID once the coprocess has ended
read -r line <&"${HELLO[0]}"
[ "$line" = ready ] || { echo "hello_board: $line"; exit 1; }
state=$("$prefix/bin/vq9sim" state --dir "$work/dev" 0 | tr -d ' \n')
exec {HELLO[1]}>&-
wait "$hello_pid"
expect_state() {
  grep -qF -- "$1" <<<"$state" || { echo "not seen in vq9sim state: $1"; exit 1; }
}
expect_state '"dac":[0,-100,0,0]'
expect_state '"dio_out":[0,4660,0]'
expect_state '"trim":[128,128,128,128,128,128,128,51,'
expect_state '"battery":{"backup":true,"charging":true}'
expect_state '"watchdog":{"enabled":true,"period":3,'
expect_state '"preload":305419896'
eeprom=$(sed -E 's/.*"eeprom":"([0-9a-fA-F]*)".*/\1/' <<<"$state")
[ "${eeprom:32:2}" = "5a" ] || [ "${eeprom:32:2}" = "5A" ] ||
  { echo "EEPROM byte 0x10 not seen in vq9sim state"; exit 1; }

# Opening the board again starts it afresh, so this runs after the checks.
"$work/count_interrupts"

# The installed vq9 command finds the installed package and library.
[ -x "$prefix/bin/vq9" ] && [ -n "$(find "$prefix" -path '*/vq9drv/_installed.py')" ] ||
  { echo "not installed: the Python package and vq9"; exit 1; }
env -u VQ9DRV_LIBRARY "$prefix/bin/vq9" list | grep -q '^0 ' || { echo "vq9 list: no board 0"; exit 1; }
echo "install test: ok"
