// Our deviance phase on AVX2 (see phase4_ours-inl.h), compiled with the same
// flags as the Highway AVX2 peer.
#include <hwy/highway.h>

#if HWY_STATIC_TARGET != HWY_AVX2
#error "expected Highway's static target AVX2: compile with -march=x86-64-v3 -mpclmul -maes"
#endif

#define QUILLET_TARGET_NS bench_avx2
#include "lanes_avx2.h"
#include "column_kernels_impl.h"

#define QUILLET_BENCH_LANES Avx2Lanes
#define QUILLET_BENCH_OURS_NAME Phase4OursAvx2
#include "phase4_ours-inl.h"
