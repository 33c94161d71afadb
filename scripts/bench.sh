#!/usr/bin/env bash
# Prints every benchmark figure in one run: quillet_bench (pinned to CPU 1 with
# taskset where it can be), then the NumPy peer on the same workloads, with its
# speedups taken against the C loop of this same run. Builds build/bench first
# (Release) when it is missing or stale.
#
#   scripts/bench.sh                   the full run (a few minutes)
#   scripts/bench.sh --quick           long_1000000x16, in_cache_1000x200 and the tiny
#                                      shapes, 2 repetitions
#   scripts/bench.sh --workloads=gauss_10000x2000,in_cache_1000x200 --reps=7
#   scripts/bench.sh --no-numpy        the C++ benchmark only
#   scripts/bench.sh --build-only      just build build/bench/bench/quillet_bench
#
# Every other option goes to quillet_bench (see quillet_bench --help).
# Instruction counts, which noise cannot move: bench/instructions.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=build/bench
cxx_args=()
py_args=()
numpy=1
build_only=0
for arg in "$@"; do
  case $arg in
    --quick) cxx_args+=("$arg"); py_args+=("$arg") ;;
    --reps=*) cxx_args+=("$arg"); py_args+=(--reps "${arg#--reps=}") ;;
    --workloads=*) cxx_args+=("$arg"); py_args+=(--workloads "${arg#--workloads=}") ;;
    --no-numpy) numpy=0 ;;
    --build-only) build_only=1 ;;
    *) cxx_args+=("$arg") ;;
  esac
done

scripts/setup.sh
mkdir -p build
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$build.configure.log" 2>&1 || {
    cat "$build.configure.log"
    exit 1
  }
fi
cmake --build "$build" --target quillet_bench --parallel "${QUILLET_BUILD_JOBS:-2}" > "$build.build.log" 2>&1 || {
  cat "$build.build.log"
  exit 1
}
bench=$build/bench/quillet_bench
((build_only)) && exit 0

# One CPU, always the same one: no migrations, and the other engineers' jobs
# can be kept off it. Without taskset (or CPU 1), run unpinned and say so.
pin=()
if command -v taskset > /dev/null && taskset -c 1 true 2> /dev/null; then
  pin=(taskset -c 1)
else
  echo "note: taskset or CPU 1 unavailable; running unpinned"
fi

tsv=$(mktemp)
trap 'rm -f "$tsv"' EXIT
"${pin[@]}" "$bench" --tsv="$tsv" "${cxx_args[@]}"

if ((numpy)); then
  # The development environment's NumPy (build/venv, pinned in
  # python/requirements.txt), which scripts/setup.sh above made sure of.
  # OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE slow a current NumPy down; they
  # are dropped for this command only.
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "${pin[@]}" \
    build/venv/bin/python bench/numpy_peer.py --ref-tsv "$tsv" "${py_args[@]}"
fi
