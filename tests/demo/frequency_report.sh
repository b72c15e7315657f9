# The frequency report VortaDemo prints for a board whose counter channel 3
# counts a 5 MHz input, as the Linux and the Windows demo tests both expect
# it. Sourced; the caller defines fail.
#   check_frequency_report OUTPUT_FILE
check_frequency_report() {
  local out=$1 lines n line
  for line in "VORTALIS Q9 DEMO PROGRAM" "Initializing frequency counter ..."; do
    grep -qF -- "$line" "$out" || fail "missing line: $line"
  done
  # About ten gate periods in ten seconds, numbered from 1, each within one
  # count of the simulated input. A loaded machine may lose a line at the end.
  # The demo closes the board ten seconds after it enabled the interrupt,
  # about when the tenth gate ends: an interrupt function still running
  # then finds no board, and its read of the latch gives 0. So the last line
  # may say 0; every other line must be right.
  lines=$(grep -E '^DEBUG [0-9]+ +[0-9]+: Frequency \(Hz\) = +[0-9]+\.$' "$out" || true)
  n=$(printf '%s\n' "$lines" | grep -c . || true)
  [ "$n" -ge 8 ] && [ "$n" -le 11 ] || fail "$n frequency lines"
  # Not through head: under pipefail, a head that exits before printf has
  # written every line fails the pipeline.
  [[ ${lines%%$'\n'*} == *" 1: Frequency"* ]] || fail "first line not numbered 1"
  printf '%s\n' "$lines" | awk -v n="$n" '{ f = $(NF); sub(/\.$/, "", f)
                                 if (NR == n && f == 0) next
                                 if (f < 4999999 || f > 5000001) bad = 1 }
                               END { exit bad }' || fail "frequency off by more than one count"
  if grep -q 'UNEXPECTED INTERRUPT' "$out"; then fail "unexpected interrupt"; fi
}
