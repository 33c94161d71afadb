#!/usr/bin/env bash
# Differential fuzzing: builds the libFuzzer harnesses (fuzz/) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for a bounded
# time on a copy of its committed corpus (fuzz/corpus/<harness>/), the two side
# by side. Every input is checked against the reference loop on every target
# in both exp/log variants and through the exported functions; any mismatch,
# sanitizer report, crash, leak or timeout fails the job, with the case
# described in the harness's output and the input kept in the artifacts
# directory (rerun it: <harness> <file>).
#
# Builds in build/fuzz (QUILLET_FUZZ_DIR overrides); QUILLET_FUZZ_SECONDS sets
# the time per harness (default 60).
set -euo pipefail
root=${QUILLET_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
build=${QUILLET_FUZZ_DIR:-$root/build/fuzz}
jobs=${QUILLET_BUILD_JOBS:-2}
seconds=${QUILLET_FUZZ_SECONDS:-60}
harnesses=(pre_sum calc_dev_binary)
mkdir -p "$(dirname "$build")"

start=$SECONDS
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLET_BUILD_FUZZERS=ON -DQUILLET_SANITIZE=address,undefined -DQUILLET_BUILD_TESTS=OFF \
  -DQUILLET_BUILD_BENCHMARKS=OFF -DQUILLET_BUILD_EXAMPLES=OFF > "$build.configure.log" 2>&1 || {
  cat "$build.configure.log"
  exit 1
}
cmake --build "$build" --parallel "$jobs" --target "${harnesses[@]/%/_fuzzer}"
echo "fuzz: built in $((SECONDS - start)) s"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
artifacts=$build/artifacts
rm -rf "$artifacts"
mkdir -p "$artifacts"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$tmp/corpus-$h"
  cp "$root/fuzz/corpus/$h/"* "$tmp/corpus-$h/"
  "$build/fuzz/${h}_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$h-" "$tmp/corpus-$h" \
    > "$tmp/$h.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!harnesses[@]}"; do
  h=${harnesses[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$tmp/$h.log")
  corpus=$(find "$tmp/corpus-$h" -type f | wc -l)
  if ((status != 0)); then
    failed=1
    echo "fuzz: $h FAILED (exit $status) after ${runs:-?} executions; the end of its log:" >&2
    tail -n 60 "$tmp/$h.log" >&2
    ls "$artifacts" | sed "s|^|fuzz: kept $artifacts/|" >&2
  else
    echo "fuzz: $h passed: $runs executions in ${seconds} s, corpus grew to $corpus inputs"
  fi
done
((failed == 0)) || exit 1
echo "fuzz: passed in $((SECONDS - start)) s"
