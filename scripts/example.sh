#!/usr/bin/env bash
# Sets up what the example needs (no GoogleTest), builds the program and its tools, and runs the
# bundled example in a scratch copy (run/honeycomb/; the bundled inputs stay as they are), ending
# with a short summary of the results. RANKS sets the ranks (default 2), RUNDIR the directory.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/setup.sh" example
"$here/build.sh" pqmc pqmc-analyze pqmc-scan pqmc-resume
exec "$here/run-example.sh" "$here/../build"
