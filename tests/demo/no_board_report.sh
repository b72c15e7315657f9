# The report VortaDemo prints when it finds no board, as the Linux and the
# Windows demo tests both expect it. Sourced; the caller defines fail.
#   check_no_board_report OUTPUT_FILE
check_no_board_report() {
  local out=$1 line
  for line in "VORTALIS Q9 DEMO PROGRAM" "ONE OR MORE ERRORS DETECTED:" \
    " * Illegal parameter or board not open" "Hit any key to exit ..."; do
    grep -qF -- "$line" "$out" || fail "missing line: $line"
  done
  [ "$(grep -c ' \* ' "$out")" -eq 1 ] || fail "more than one error line"
}
