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
    expect "VORTALIS Q9 DEMO PROGRAM"
    expect "Initializing frequency counter ..."
    # About ten gate periods in ten seconds, numbered from 1, each within one
    # count of the simulated input. A loaded machine may lose a line at the end.
    # The demo closes the board ten seconds after it enabled the interrupt,
    # about when the tenth gate ends: an interrupt function still running
    # then finds no board, and its read of the latch gives 0. So the last line
    # may say 0; every other line must be right.
    lines=$(grep -E '^DEBUG [0-9]+ +[0-9]+: Frequency \(Hz\) = +[0-9]+\.$' "$work/out" || true)
    n=$(printf '%s\n' "$lines" | grep -c . || true)
    [ "$n" -ge 8 ] && [ "$n" -le 11 ] || fail "$n frequency lines"
    # Not through head: under pipefail, a head that exits before printf has
    # written every line fails the pipeline.
    [[ ${lines%%$'\n'*} == *" 1: Frequency"* ]] || fail "first line not numbered 1"
    printf '%s\n' "$lines" | awk -v n="$n" '{ f = $(NF); sub(/\.$/, "", f)
                                   if (NR == n && f == 0) next
                                   if (f < 4999999 || f > 5000001) bad = 1 }
                                 END { exit bad }' || fail "frequency off by more than one count"
    grep -q 'UNEXPECTED INTERRUPT' "$work/out" && fail "unexpected interrupt"
    ;;
  *)
    echo "unknown case $case"; exit 2 ;;
esac
echo "demo $case: ok"
