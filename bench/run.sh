#!/usr/bin/env bash
# Runs the benchmark: installs the tools it compares against where missing,
# then times bresk, bsdtar, unzip and the libdeflate probe. Arguments go to
# bench.py (--runs N, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
for package in libarchive-tools unzip gnuplot-nox time libdeflate-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
exec python3 bench/bench.py "$@"
