#!/usr/bin/env bash
# ThreadSanitizer: builds the library, every kernel and the threads test with
# -fsanitize=thread (GCC, which links its runtime into the shared image) and
# runs it: eight threads calling every entry at once on their own arrays, and
# threads sharing inputs through the exported functions, must match single
# calls, and any write to memory shared between calls is reported as a race
# and fails the job. Then the scan engine's tests, whose scans and refits run
# on the engine's own threads.
#
# Builds in build/tsan (QUILLET_TSAN_DIR overrides), only what the tests need.
set -euo pipefail
root=${QUILLET_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
build=${QUILLET_TSAN_DIR:-$root/build/tsan}
jobs=${QUILLET_BUILD_JOBS:-2}
mkdir -p "$(dirname "$build")"

start=$SECONDS
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DQUILLET_SANITIZE=thread \
  -DQUILLET_BUILD_BENCHMARKS=OFF -DQUILLET_BUILD_EXAMPLES=OFF > "$build.configure.log" 2>&1 || {
  cat "$build.configure.log"
  exit 1
}
cmake --build "$build" --parallel "$jobs" --target threads_test engine_scan_test \
  engine_refit_test

# halt_on_error: the first race ends the run with a report, and a non-zero
# exit code fails the job even if every assertion held.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
"$build/tests/threads_test" --gtest_repeat=3
# The scan engine's own workers: scans and refits on several threads share
# the model, the source and the refits' carrier bound.
"$build/engine/tests/engine_scan_test"
"$build/engine/tests/engine_refit_test"
echo "tsan: passed in $((SECONDS - start)) s"
