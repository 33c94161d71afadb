#!/usr/bin/env bash
# The slow part of the large-index tests (tests/large_index_test.cc): the
# deviance past 2^31 entries on the baseline target and on the C library
# variants of every target, which costs minutes rather than seconds (their
# deviance terms cost several times those of the vector targets with our exp
# and log). The ordinary suite runs the rest of that file. Here a missing
# 2 MiB-page mapping fails the job instead of skipping.
#
# Expects build/release from the C++ steps (QUILLET_LARGE_INDEX_BUILD names
# another build); the two halves run side by side, one per core.
set -euo pipefail
root=${QUILLET_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
build=${QUILLET_LARGE_INDEX_BUILD:-$root/build/release}
test=$build/tests/large_index_test
if [[ ! -x $test ]]; then
  echo "40-large-index: $test is missing; build $build first" >&2
  exit 1
fi

start=$SECONDS
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QUILLET_LARGE_INDEX_SLOW=1
filters=('AllEntries/LargeIndex.CalcDevBinaryOfEveryColumn/baseline'
         'LargeMatrixFixture.*:AllEntries/LargeIndex.CalcDevBinaryOfEveryColumn/*_libm')
pids=()
for i in "${!filters[@]}"; do
  "$test" --gtest_filter="${filters[$i]}" > "$tmp/$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!filters[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  cat "$tmp/$i.log"
  if ((status != 0)); then
    failed=1
    echo "40-large-index: ${filters[$i]} FAILED (exit $status)" >&2
  fi
done
((failed == 0)) || exit 1
echo "40-large-index: passed in $((SECONDS - start)) s"
