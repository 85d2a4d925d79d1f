#!/usr/bin/env bash
# Times the inflaters alone (bench/inflate_bench.cpp) on one core: installs
# libdeflate and ISA-L where missing, builds the benchmark in build-bench/,
# makes the large workload once, and prints a Markdown table of MB/s.
# Usage: bench/inflate.sh [--core N] [--runs N] [--corpus-mib M]
set -euo pipefail
cd "$(dirname "$0")/.."
core=$(( $(nproc) - 1 ))
runs=7
corpus_mib=64
while [ $# -gt 0 ]; do
  case "$1" in
    --core) core=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --corpus-mib) corpus_mib=$2; shift 2 ;;
    *) echo "usage: bench/inflate.sh [--core N] [--runs N] [--corpus-mib M]" >&2; exit 2 ;;
  esac
done

missing=()
for package in libdeflate-dev libisal-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# At most six jobs: the machine is often shared.
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRESK_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target inflate_bench make_archive -j "$jobs" >/dev/null

# The workload is the same bytes every time: made once, whole or not at all.
workload=build-bench/corpus/large
if [ ! -f "$workload/list.txt" ]; then
  rm -rf "$workload.part"
  build-bench/make_archive workload large "$workload.part"
  mv "$workload.part" "$workload"
fi

# What the notes want beside a table: when, on what, and how busy the machine was.
model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $model, core $core, load average $load"
echo
exec taskset -c "$core" build-bench/bench/inflate_bench --runs "$runs" --corpus-mib "$corpus_mib" \
  --workload "$workload"
