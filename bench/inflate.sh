#!/usr/bin/env bash
# Times the inflaters alone (bench/inflate_bench.cpp) on one core: installs
# libdeflate and ISA-L where missing, builds the benchmark in build-bench/,
# makes the large workload once, and prints a Markdown table of MB/s; with
# --docs it also rewrites that section of docs/performance.md.
# Usage: bench/inflate.sh [--core N] [--runs N] [--corpus-mib M] [--docs]
set -euo pipefail
cd "$(dirname "$0")/.."
core=$(( $(nproc) - 1 ))
runs=7
corpus_mib=64
docs=no
while [ $# -gt 0 ]; do
  case "$1" in
    --core) core=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --corpus-mib) corpus_mib=$2; shift 2 ;;
    --docs) docs=yes; shift ;;
    *) echo "usage: bench/inflate.sh [--core N] [--runs N] [--corpus-mib M] [--docs]" >&2; exit 2 ;;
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
when="$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $model, core $core, load average $load"
echo "$when"
echo
output=build-bench/inflate-bench.txt
taskset -c "$core" build-bench/bench/inflate_bench --runs "$runs" --corpus-mib "$corpus_mib" \
  --workload "$workload" | tee "$output"

[ "$docs" = yes ] || exit 0
{
  cat <<TEXT
One core, one buffer into another of the exact size: the zlib streams (level 6) of three corpora inflated
by the program's own inflater, zlib's \`uncompress\`, and libdeflate and ISA-L where their Debian packages
are installed (\`libdeflate-dev\`, \`libisal-dev\`; only the benchmark links them), every output checked
against zlib's in status, size and bytes. The corpora: the large workload's 40 entries; plain text files
under \`/usr/share/doc\` and \`/usr/include\`; ELF executables and shared libraries from
\`/usr/lib/x86_64-linux-gnu\` and \`/usr/bin\`; $corpus_mib MiB of each of the last two, one file in k in path
order. A round inflates each stream with every inflater in turn; MB/s of output (10^6 bytes a second), the
median of $runs rounds after a warm-up and their range, ratios of the medians. Measured $when, with
\`bash bench/inflate.sh --docs\`; the own inflater is built with the project's Release flags.

TEXT
  grep '^|' "$output"
} | python3 bench/page_section.py docs/performance.md "The inflaters alone"
echo "wrote the section on the inflaters alone in docs/performance.md" >&2
