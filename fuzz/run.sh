#!/usr/bin/env bash
# Builds the fuzz target and runs it for a bounded time over the seed corpus
# that the archive writer makes. Usage: fuzz/run.sh [SECONDS]
#
# Limits: no single allocation over 8 MiB (the walk allocates at most what
# the input holds, 64 KiB here; the target caps the inflated size of an entry
# at 2 MiB), at most 384 MiB resident, and at most 10 s for any one input.
# A crash, leak, sanitizer report, timeout or limit breach fails the run, and
# the reproducer's bytes are printed.
set -euo pipefail
seconds=${1:-120}
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_archive fuzz-seeds -j "$(nproc)"

out=build-fuzz
rm -rf "$out/artifacts"
mkdir -p "$out/corpus" "$out/artifacts"
status=0
ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=1 \
  "$out/fuzz/fuzz_archive" -max_total_time="$seconds" -max_len=65536 \
  -rss_limit_mb=384 -malloc_limit_mb=8 -timeout=10 \
  -dict=fuzz/bresk.dict -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  "$out/corpus" "$out/seeds" || status=$?

if [ "$status" -ne 0 ]; then
  for reproducer in "$out"/artifacts/*; do
    [ -f "$reproducer" ] || continue
    echo "=== reproducer $reproducer ($(stat -c %s "$reproducer") bytes)"
    od -A x -t x1 -v "$reproducer" | head -n 400
  done
fi
exit "$status"
