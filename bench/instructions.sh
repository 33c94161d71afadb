#!/usr/bin/env bash
# Instructions per matrix entry of one call, which machine noise cannot move:
# valgrind's callgrind for everything it can run, and the benchmark's ptrace
# single-step counter for AVX-512 (valgrind 3.19 has no AVX-512). The two
# counters are first checked against each other on the AVX2 kernel.
#
#   bench/instructions.sh [--build DIR] [--workload in_cache_1000x200] [--cols P]
#
# --cols limits the workload to its first P columns (the per-entry counts
# hardly depend on p; single-stepping runs at tens of microseconds per
# instruction, so the full in_cache_1000x200 takes a few minutes).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
workload=in_cache_1000x200
cols=
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --workload) workload=$2; shift 2 ;;
    --cols) cols=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--workload NAME] [--cols P]" >&2; exit 2 ;;
  esac
done
bench=$build/bench/quillet_bench
[[ -x $bench ]] || { echo "no $bench: run scripts/bench.sh --build-only first" >&2; exit 1; }
command -v valgrind > /dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
args=(--workloads="$workload")
[[ -n $cols ]] && args+=(--count-cols="$cols")

# Each prints "INSTRUCTIONS ENTRIES" for KEY's region.
callgrind_count() {
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$tmp/cg.out" \
    "$bench" --count="$1" "${args[@]}" > "$tmp/log" 2> "$tmp/err" || {
    cat "$tmp/err" >&2
    return 1
  }
  echo "$(sed -n 's/^summary: *//p' "$tmp/cg.out") $(sed -n 's/.*(\([0-9]*\) entries).*/\1/p' "$tmp/log")"
}
step_count() {
  "$bench" --step-count="$1" "${args[@]}" > "$tmp/log"
  echo "$(sed -n 's/^step-count .*: \([0-9]*\) instructions.*/\1/p' "$tmp/log")" \
    "$(sed -n 's/.*(\([0-9]*\) entries).*/\1/p' "$tmp/log" | tail -n 1)"
}

read -r markers _ < <(callgrind_count none)
row() {  # tool key instructions entries
  awk -v tool="$1" -v key="$2" -v c="$3" -v e="$4" \
    'BEGIN { printf "%-34s %-10s %14d %10.2f\n", key, tool, c, c / e }'
}
callgrind_row() {
  local c e
  read -r c e < <(callgrind_count "$1")
  row callgrind "$1" $((c - markers)) "$e"
}
step_row() {
  local c e
  read -r c e < <(step_count "$1")
  row ptrace "$1" "$c" "$e"
}

printf '%-34s %-10s %14s %10s\n' "$workload${cols:+ (first $cols columns)}" tool instructions "per entry"
# Cross-check: the same AVX2 region under both counters.
callgrind_row deviance:default:avx2
step_row deviance:default:avx2
for key in deviance:loop deviance:highway:avx2 calc_dev_binary:loop \
  calc_dev_binary:default:avx2 calc_dev_binary:libm:avx2 calc_dev_binary:default:baseline; do
  callgrind_row "$key"
done
for key in deviance:default:avx512 deviance:highway:avx512 calc_dev_binary:default:avx512; do
  step_row "$key"
done
