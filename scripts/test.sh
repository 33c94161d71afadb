#!/usr/bin/env bash
# Sets up the machine, builds and runs every test: the release build with
# warnings as errors, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then each job in scripts/ci/ in name order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
mkdir -p build
export QUILLET_ROOT=$root

step() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }

step "release build, warnings as errors"
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DQUILLET_WERROR=ON
ctest --test-dir build/release --output-on-failure --parallel "$(nproc)"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_WERROR=ON \
  -DQUILLET_SANITIZE=address,undefined -DQUILLET_BUILD_BENCHMARKS=OFF -DQUILLET_BUILD_EXAMPLES=OFF
ctest --test-dir build/asan --output-on-failure --parallel "$(nproc)"

for job in scripts/ci/*.sh; do
  [[ -e $job ]] || continue
  step "$(basename "$job" .sh)"
  bash "$job"
done

step "all tests passed"
