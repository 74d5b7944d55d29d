#!/usr/bin/env bash
# The bundled example as scripts/example.sh runs it: no warning its summary does not explain,
# fewer than 100 lines of output, and the summary the README and docs/analysis.md show.
# Usage: example_summary.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1" build="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
RUNDIR="$work/honeycomb" RANKS=2 bash "$src/scripts/run-example.sh" "$build" >"$work/out" 2>&1
status=0
lines=$(wc -l <"$work/out")
if [ "$lines" -ge 100 ]; then
  echo "the example printed $lines lines (at most 99 wanted)"
  status=1
fi
if grep -n -i 'warning' "$work/out" | grep -v '^[0-9]*:Expected warning, '; then
  echo "^ warnings the summary does not explain"
  status=1
fi
# The summary: from its first line to the line about the rebinning.
sed -n '/^Summary: /,/^Rebinning /p' "$work/out" >"$work/printed"
if [ ! -s "$work/printed" ]; then
  cat "$work/out"
  echo "no summary printed"
  exit 1
fi
for doc in README.md docs/analysis.md; do
  sed -n '/^Summary: /,/^Rebinning /p' "$src/$doc" >"$work/shown"
  if ! diff -u "$work/shown" "$work/printed"; then
    echo "$doc shows another summary than the example prints (above: - shown, + printed)"
    status=1
  fi
done
exit $status
