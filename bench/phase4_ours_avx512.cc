// Our deviance phase on AVX-512 (see phase4_ours-inl.h), compiled with the
// same flags as the Highway AVX3 peer.
#include <hwy/highway.h>

#if HWY_STATIC_TARGET != HWY_AVX3
#error "expected Highway's static target AVX3: compile with -march=x86-64-v4 -mpclmul -maes"
#endif

#define QUILLET_TARGET_NS bench_avx512
#include "lanes_avx512.h"
#include "column_kernels_impl.h"

#define QUILLET_BENCH_LANES Avx512Lanes
#define QUILLET_BENCH_OURS_NAME Phase4OursAvx512
#include "phase4_ours-inl.h"
