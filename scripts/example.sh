#!/usr/bin/env bash
# Sets up, builds and runs the bundled example in a scratch copy (the bundled inputs stay as
# they are); prints where the results are.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/setup.sh"
"$here/build.sh" pqmc pqmc-analyze
source "$here/env.sh"
ranks=${RANKS:-2}
run="$(realpath -m "${RUNDIR:-$here/../run/honeycomb}")"
rm -rf "$run"
mkdir -p "$run"
cp "$here/../examples/honeycomb/paramC_sets" "$here/../examples/honeycomb/seeds" "$run/"
echo 0 > "$run/confin"   # random start from seeds
cd "$run"
mpirun --oversubscribe -np "$ranks" "$here/../build/pqmc"
echo
echo "Run finished in $run with $ranks ranks. Run log:"
cat info
echo
echo "Result files (one block per bin): $(ls | grep -v -E '^(paramC_sets|seeds|confin|confout|info)$' | tr '\n' ' ')"
echo "Final configuration: $run/confout (copy it to confin to continue the run)"
echo
echo "Estimates with error bars (build/analysis/pqmc-analyze $run):"
"$here/../build/analysis/pqmc-analyze" "$run" || true
echo "(pictures: $run/spin_tot.svg, $run/bond_tot.svg and $run/trace.svg; the scalar tables alone: pqmc-analyze --brief $run)"
