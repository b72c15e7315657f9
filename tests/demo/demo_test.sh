#!/usr/bin/env bash
# Runs VortaDemo in one situation and checks what it prints.
#   demo_test.sh CASE DEMO VQ9SIM PARTIAL_LIB
set -euo pipefail
case=$1 demo=$2 vq9sim=$3 partial=$4

work=$(mktemp -d)
daemon=
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/dev"
export VQ9DRV_DEVICE_DIR=$work/dev

fail() { echo "FAIL: $*"; echo "--- output:"; cat "$work/out"; exit 1; }
expect() { grep -qF -- "$1" "$work/out" || fail "missing line: $1"; }
source "$(dirname "$0")/no_board_report.sh"
source "$(dirname "$0")/frequency_report.sh"

# Runs the demo with no terminal input; sets $rc.
run() {
  set +e
  "$@" </dev/null >"$work/out" 2>&1
  rc=$?
  set -e
}

case $case in
  no_board)
    run "$demo"
    [ "$rc" -eq 0 ] || fail "exit code $rc"
    check_no_board_report "$work/out"
    ;;
  library_missing)
    # A copy of the program with no library beside it.
    mkdir -p "$work/prefix/bin" && cp "$demo" "$work/prefix/bin/"
    run "$work/prefix/bin/$(basename "$demo")"
    [ "$rc" -eq 1 ] || fail "exit code $rc, want 1"
    expect "Can't load the library libvq9drv.so"
    ;;
  entry_missing)
    mkdir -p "$work/prefix/bin" "$work/prefix/lib" && cp "$demo" "$work/prefix/bin/"
    cp "$partial" "$work/prefix/lib/$(grep -ao 'libvq9drv\.so\.[0-9]*' "$demo" | head -n1)"
    run "$work/prefix/bin/$(basename "$demo")"
    [ "$rc" -eq 2 ] || fail "exit code $rc, want 2"
    expect "has no entry VQ9_GetErrors"
    ;;
  frequency|frequency_in_process)
    echo '{"boards": [{"clock_in": {"3": 5000000}}]}' >"$work/board.json"
    if [ "$case" = frequency_in_process ]; then
      # The library serves the board itself; no daemon runs.
      export VQ9DRV_SIMULATE=$work/board.json
    else
      "$vq9sim" serve --dir "$work/dev" --config "$work/board.json" >/dev/null 2>&1 &
      daemon=$!
      for _ in $(seq 200); do
        "$vq9sim" state --dir "$work/dev" 0 >/dev/null 2>&1 && break
        sleep 0.1
      done
    fi
    run "$demo"
    [ "$rc" -eq 0 ] || fail "exit code $rc"
    check_frequency_report "$work/out"
    ;;
  *)
    echo "unknown case $case"; exit 2 ;;
esac
echo "demo $case: ok"
