#!/usr/bin/env bash
# The release suite as on a CPU without AVX2 and FMA: glibc's tunables hide
# those features from its CPU record, so the exported functions take the
# baseline (SSE2 lanes with emulated fused multiply-adds) and the C library's
# own fma runs its software path. Every cross-target comparison must still
# hold bit for bit. The large-index cases run in their own job.
set -euo pipefail
root=${QUILLET_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${QUILLET_NO_FMA_BUILD:-$root/build/release}
GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-AVX512F \
  ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" -E LargeIndex
