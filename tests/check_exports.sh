#!/usr/bin/env bash
# Compares the dynamic symbols that a shared library defines with a list.
set -euo pipefail
lib=$1
list=$2
actual=$(nm -D --defined-only "$lib" | awk 'NF {print $3}' | sort)
expected=$(grep -E '^[A-Za-z_]' "$list" | sort || true)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from $list:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports match ($(echo "$expected" | grep -c . || true) names)"
