#!/usr/bin/env bash
# Runs the bundled example with the programs of a build directory and prints the run log and a
# short summary; the full analysis goes to analysis.txt in the run directory.
# Usage: run-example.sh [BUILD_DIR]  (default build/); RANKS (default 2) and RUNDIR (default
# run/honeycomb) in the environment. The summary's figures are those of docs/analysis.md, "The
# bundled example, analysed" (tests/scripts/example_summary.sh compares them).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/.." && pwd)"
build="$(realpath "${1:-$top/build}")"
source "$here/env.sh"
ranks=${RANKS:-2}
run="$(realpath -m "${RUNDIR:-$top/run/honeycomb}")"
shown="${run#"$top"/}"   # as seen from the top of the clone
rm -rf "$run"
mkdir -p "$run"
cp "$top/examples/honeycomb/paramC_sets" "$top/examples/honeycomb/seeds" "$run/"
echo 0 > "$run/confin"   # random start from seeds
cd "$run"
echo "Running the example in $shown on $ranks ranks (progress on standard error):"
mpirun --oversubscribe -np "$ranks" "$build/pqmc"
echo
echo "Run log $shown/info:"
cat info
"$build/analysis/pqmc-analyze" . > analysis.txt 2>&1 || true

# The summary, from the report: the rows of the scalar and derived tables, the 68 % intervals of
# the per-sample tails, and one line for each warning.
awk -v ranks="$ranks" -v dir="$shown" '
  function sig(x) { return sprintf("%.4g", x) }
  /^Scalar observables/ { sec = "scalar" } /^Derived/ { sec = "derived" }
  /^Per-sample tails/ { sec = "tails" } /^Warnings/ { sec = "warn" } /^Notes/ { sec = "notes" }
  /^Errors/ { sec = "errors" }
  sec == "scalar" && NF >= 8 && $2 ~ /^[0-9]+$/ { val[$1] = $3; bins = $2 }
  sec == "derived" && NF >= 6 && $2 ~ /\(/ { val[$1] = $2 }
  sec == "tails" && $2 == "=" && $6 == "interval" {
    q = $1; sub(/^S_AFM\(0\)$/, "S_AFM_zz(0)", q)
    lo = $7; hi = $8; gsub(/[\[\],]/, "", lo); gsub(/[\[\],]/, "", hi)
    m = $3; sub(/,$/, "", m)
    iv[q] = sig(m) " [" sig(lo) ", " sig(hi) "]"
  }
  sec == "warn" && /WARNING:/ { w[++nw] = $0 }
  sec == "errors" && NF > 0 && !/^Errors/ { e[++ne] = $0 }
  /^parameters:/ { par = $0 }
  END {
    print ""
    print "Summary: 4 x 4 cells, U/t = 4, J/t = 0.5, Theta t = 8, " bins " bins on " ranks " ranks"
    n = split("etot:total energy per site|ekin:kinetic energy per site|" \
              "double:double occupancy <n_up n_dn> per site (0.25 at U = 0)|" \
              "S_AFM_zz(0):antiferromagnetic structure factor at Q = 0|" \
              "R_AFM_zz:correlation ratio (1 ordered, 0 disordered)|" \
              "S_D(0):dimer structure factor at k = 0", rows, "|")
    for (i = 1; i <= n; ++i) {
      k = index(rows[i], ":"); name = substr(rows[i], 1, k - 1); what = substr(rows[i], k + 1)
      if (name in iv) shown_val = iv[name]; else shown_val = val[name]
      printf "  %-12s %-26s %s\n", name, shown_val, what
    }
    print "  (a value with [lo, hi] has a heavy tail: its 68 % interval, not mean +- error)"
    for (i = 1; i <= nw; ++i) {
      line = w[i]; sub(/^ *WARNING: */, "", line)
      k = index(line, ":"); q = substr(line, 1, k - 1)
      if (line ~ /infinite variance/)
        print "Expected warning, " q ": infinite variance: at U/t = 4 rare samples of small overlap are huge (docs/analysis.md)"
      else
        print "Unexpected warning (please report it): " line
    }
    for (i = 1; i <= ne; ++i) print "Error of the analysis: " e[i]
    if (bins < 16) print "Rebinning \"unchecked\": " bins " bins are too few to check it; production runs want a few dozen bins"
  }' analysis.txt
echo "Full analysis: $shown/analysis.txt (build/analysis/pqmc-analyze $shown)"
echo "Pictures (open in a browser): $shown/spin_tot.svg, bond_tot.svg, tails.svg, trace.svg"
echo "To continue the run: docs/checkpoint.md; your own run: README.md, \"Your own run\""
