#!/usr/bin/env bash
# Every shell snippet (```sh) of the README and the user guide runs as written, from the top of
# a scratch copy of the clone whose build/ is the build under test, on a tiny case: the bundled
# example's paramC_sets gets nbin = 4 and nsweep = 1, and in the snippets nbin=N becomes nbin=4,
# nsweep=N nsweep=1, and the L:N of --sweeps-per-L and --bins-per-L L:1 and L:4. A snippet runs from the top unless the line before its fence says
#   <!-- snippet: run in DIR -->
# and is skipped where it says
#   <!-- snippet: not run: REASON -->
# (commands that fetch, take minutes, or stand for the user's own directories). The files run
# in the order of the guide, each snippet in a shell of its own with `set -e`; the files the
# snippets write stay for the later ones (run/mine of the README, run/u4 of input.md, ...).
# Usage: doc_snippets.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
shopt -s nullglob
src="$(realpath "$1")" build="$(realpath "$2")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
top="$work/clone"
mkdir -p "$top"
cp -r "$src/README.md" "$src/docs" "$src/scripts" "$src/examples" "$top/"
ln -s "$build" "$top/build"
# The tiny case, in the bundled inputs every snippet starts from.
sed -i '2s/^[0-9]* [0-9]*/4 1/' "$top/examples/honeycomb/paramC_sets"
# run/honeycomb, as scripts/example.sh leaves it.
RUNDIR="$top/run/honeycomb" bash "$top/scripts/run-example.sh" "$top/build" >"$work/example.log" 2>&1 ||
  { cat "$work/example.log"; echo "the tiny example failed"; exit 1; }

# The guide's order first, then any other page of docs/.
files=(README.md docs/input.md docs/output.md docs/checkpoint.md docs/analysis.md docs/studies.md
       docs/performance.md docs/layout.md)
for page in "$top"/docs/*.md; do
  page="docs/${page##*/}"
  [[ " ${files[*]} " == *" $page "* ]] || files+=("$page")
done
status=0 ran=0 skipped=0
for f in "${files[@]}"; do
  [ -f "$top/$f" ] || continue
  # Each snippet as: a line "@@ LINE DIR" ("-" for not run), then its text.
  awk '
    /^<!-- snippet: not run/ { mark = "-"; next }
    /^<!-- snippet: run in / { mark = $5; next }
    /^```sh *$/ { on = 1; printf "@@ %d %s\n", NR, (mark == "" ? "." : mark); mark = ""; next }
    /^```/ { on = 0; mark = ""; next }
    on { print; next }
    NF { mark = "" }
  ' "$top/$f" >"$work/snippets"
  csplit -s -z -f "$work/snip." "$work/snippets" '/^@@ /' '{*}' 2>/dev/null || continue
  for s in "$work"/snip.*; do
    read -r _ line dir <"$s"
    if [ "$dir" = "-" ]; then
      skipped=$((skipped + 1))
      rm -f "$s"
      continue
    fi
    tail -n +2 "$s" | sed -E 's/nbin=[0-9]+/nbin=4/g; s/nsweep=[0-9]+/nsweep=1/g' |
      perl -pe 's/(--sweeps-per-L[ =])([0-9:,]+)/$1 . join(",", map { (split ":")[0] . ":1" } split ",", $2)/ge;
                s/(--bins-per-L[ =])([0-9:,]+)/$1 . join(",", map { (split ":")[0] . ":4" } split ",", $2)/ge' \
      >"$work/cmd.sh"
    ran=$((ran + 1))
    if ! (cd "$top/$dir" && bash -e "$work/cmd.sh") >"$work/out" 2>&1; then
      echo "== $f, line $line (in $dir) failed:"
      cat "$work/cmd.sh"
      echo "-- its output:"
      tail -n 30 "$work/out"
      status=1
    fi
    rm -f "$s"
  done
done
echo "doc snippets: $ran run, $skipped marked not run"
[ "$ran" -gt 5 ] || { echo "too few snippets found"; status=1; }
exit $status
