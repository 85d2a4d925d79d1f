#!/usr/bin/env bash
# Builds the fuzz target and runs it for a bounded time over the seed corpus
# that the archive writer makes, one libFuzzer worker per core.
# Usage: fuzz/run.sh [SECONDS]
#
# Limits: no single allocation over 8 MiB (the walk allocates at most what
# the input holds, 64 KiB here; the target caps the inflated size of an entry
# at 2 MiB), at most 384 MiB resident per worker, and at most 10 s for any
# one input. A crash, leak, sanitizer report, timeout or limit breach in any
# worker fails the run, and the reproducer's bytes are printed.
set -euo pipefail
seconds=${1:-120}
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_archive fuzz-seeds -j 4

# libFuzzer runs -jobs=N as N separate processes on -workers=N threads, each
# for the whole -max_total_time: with one job per worker they all run at
# once, so the wall time stays about SECONDS. The parent exits non-zero when
# any job did. Job logs (fuzz-N.log) go to the working directory.
workers=$(nproc)
rm -rf "$out/artifacts"
rm -f "$out"/fuzz-*.log
mkdir -p "$out/corpus" "$out/artifacts"
status=0
(cd "$out" && ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=1 \
  ./fuzz/fuzz_archive -jobs="$workers" -workers="$workers" -max_total_time="$seconds" \
  -max_len=65536 -rss_limit_mb=384 -malloc_limit_mb=8 -timeout=10 \
  -dict="$root/fuzz/bresk.dict" -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  corpus seeds >fuzz.log 2>&1) || status=$?

# One line per job: its exit code and how many inputs it ran; the end of
# the log of the first job that failed.
shown=""
for log in "$out"/fuzz-*.log; do
  [ -f "$log" ] || continue
  job=$(basename "$log" .log)
  code=$(sed -n "s/^=* Job ${job#fuzz-} exited with exit code \(-\{0,1\}[0-9]*\).*/\1/p" "$out/fuzz.log")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "$job: exit code ${code:-?}, ${runs:-?} inputs"
  if [ "${code:-1}" != 0 ] && [ -z "$shown" ]; then
    shown=$log
    echo "=== end of $log"
    tail -n 60 "$log"
  fi
done

if [ "$status" -ne 0 ]; then
  echo "=== fuzzing failed with status $status; end of $out/fuzz.log:"
  tail -n 20 "$out/fuzz.log"
  for reproducer in "$out"/artifacts/*; do
    [ -f "$reproducer" ] || continue
    echo "=== reproducer $reproducer ($(stat -c %s "$reproducer") bytes)"
    od -A x -t x1 -v "$reproducer" | head -n 400
  done
fi
exit "$status"
