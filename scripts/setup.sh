#!/usr/bin/env bash
# Installs the build dependencies from Debian's archive; does nothing when they are present.
# apt's output goes to a log file; without root and without sudo it prints the command to run.
# Usage: setup.sh [example]: with "example", only what the program needs (no GoogleTest).
set -euo pipefail
pkgs=(g++ cmake make libopenmpi-dev openmpi-bin libopenblas-dev)
if [ "${1:-}" != example ]; then pkgs+=(libgtest-dev); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all build dependencies are installed"
  exit 0
fi
as_root="apt-get update && apt-get install -y ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1; then
  sudo_cmd=(sudo)
else
  echo "setup: missing ${missing[*]}, and this is not root and there is no sudo; as root, run:" >&2
  echo "  $as_root" >&2
  exit 1
fi
log="$(cd "$(dirname "$0")/.." && pwd)/build/setup-apt.log"
mkdir -p "$(dirname "$log")"
echo "setup: installing ${missing[*]} (apt's output in $log)"
if "${sudo_cmd[@]}" apt-get update -qq >"$log" 2>&1 &&
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >>"$log" 2>&1; then
  echo "setup: installed ${missing[*]}"
else
  echo "setup: apt-get failed (see $log); as root, run:" >&2
  echo "  $as_root" >&2
  exit 1
fi
