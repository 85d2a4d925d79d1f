#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time, one libFuzzer
# worker per core: fuzz_archive over the seed corpus that the archive writer
# makes, fuzz_inflate (the own inflater against zlib) from an empty corpus.
# Usage: fuzz/run.sh [SECONDS] [TARGET...]   (default: 120 s, both targets)
#
# Limits: at most 384 MiB resident per worker (512 for fuzz_inflate, which
# tries rooms of up to 4 MiB), at most 10 s for any one input, and for
# fuzz_archive no single allocation over 8 MiB (the walk allocates at most
# what the input holds, 64 KiB here; the target caps the inflated size of an
# entry at 2 MiB). A crash, leak, sanitizer report, timeout or limit breach
# in any worker fails the run, and the reproducer's bytes are printed.
set -euo pipefail
seconds=${1:-120}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_archive fuzz_inflate)
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}" fuzz-seeds -j 4

workers=$(nproc)
overall=0
for target in "${targets[@]}"; do
  case $target in
    fuzz_archive) options=(-max_len=65536 -rss_limit_mb=384 -malloc_limit_mb=8 -dict="$root/fuzz/bresk.dict")
                  corpora=(corpus seeds) ;;
    fuzz_inflate) options=(-max_len=65536 -rss_limit_mb=512)
                  corpora=(corpus-inflate) ;;
    *) echo "unknown fuzz target: $target" >&2; exit 2 ;;
  esac
  work=$out/run-$target
  rm -rf "$work"
  mkdir -p "$work/artifacts" "$out/corpus" "$out/corpus-inflate"
  echo "=== $target: $seconds s on $workers workers"
  # libFuzzer runs -jobs=N as N separate processes on -workers=N threads,
  # each for the whole -max_total_time: with one job per worker they all run
  # at once, so the wall time stays about SECONDS. The parent exits non-zero
  # when any job did. Job logs (fuzz-N.log) go to the working directory.
  status=0
  (cd "$work" && ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=1 \
    "$out/fuzz/$target" -jobs="$workers" -workers="$workers" -max_total_time="$seconds" \
    -timeout=10 "${options[@]}" -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "${corpora[@]/#/$out/}" >fuzz.log 2>&1) || status=$?

  # One line per job: its exit code and how many inputs it ran; the end of
  # the log of the first job that failed; the total.
  shown=""
  total=0
  for log in "$work"/fuzz-*.log; do
    [ -f "$log" ] || continue
    job=$(basename "$log" .log)
    code=$(sed -n "s/^=* Job ${job#fuzz-} exited with exit code \(-\{0,1\}[0-9]*\).*/\1/p" "$work/fuzz.log")
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    total=$((total + ${runs:-0}))
    echo "$target $job: exit code ${code:-?}, ${runs:-?} inputs"
    if [ "${code:-1}" != 0 ] && [ -z "$shown" ]; then
      shown=$log
      echo "=== end of $log"
      tail -n 60 "$log"
    fi
  done
  echo "=== $target: $total inputs in all, status $status"

  if [ "$status" -ne 0 ]; then
    overall=$status
    echo "=== $target failed with status $status; end of $work/fuzz.log:"
    tail -n 20 "$work/fuzz.log"
    for reproducer in "$work"/artifacts/*; do
      [ -f "$reproducer" ] || continue
      echo "=== reproducer $reproducer ($(stat -c %s "$reproducer") bytes)"
      od -A x -t x1 -v "$reproducer" | head -n 400
    done
  fi
done
exit "$overall"
