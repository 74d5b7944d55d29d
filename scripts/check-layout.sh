#!/usr/bin/env bash
# Checks the floors of the source tree: no file includes a header of a folder above its own.
# Usage: check-layout.sh [source dir]; prints each offending include and exits 1 if there is one.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

# The folders each floor may include from (its own always). checkpoint and analysis stand beside
# the physics and may use the ground floor alone; study, the tools over many runs, builds on the
# analysis of one run and on the journal of a run (a continuation).
declare -A allowed=(
  [core]=""
  [propagation]="core"
  [montecarlo]="core propagation"
  [model]="core propagation montecarlo"
  [measure]="core propagation montecarlo model"
  [checkpoint]="core"
  [analysis]="core"
  [study]="core analysis checkpoint"
  [driver]="core propagation montecarlo model measure checkpoint"
  [bench]="core propagation montecarlo model measure checkpoint analysis study driver"
)

bad=0
for floor in "${!allowed[@]}"; do
  [ -d "$root/$floor" ] || continue
  ok=" $floor ${allowed[$floor]} "
  # Lines of the form  #include "folder/...": file:line:text
  while IFS= read -r hit; do
    text="${hit#*:*:}"
    dir=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]+)\/.*/\1/' <<<"$text")
    [ -n "${allowed[$dir]+x}" ] || continue  # not a project folder
    if [[ "$ok" != *" $dir "* ]]; then
      echo "layout: ${hit#"$root"/}: $floor must not include $dir/"
      bad=1
    fi
  done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$root/$floor" || true)
done
if [ "$bad" -ne 0 ]; then exit 1; fi
echo "layout: every include stays on its floor or below"
