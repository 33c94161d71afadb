// Highway peer of the deviance phase for AVX2 (HWY_AVX2). Compiled with
// -march=x86-64-v3 -mpclmul -maes: without AES and CLMUL, Highway 1.0.3
// silently takes SSE4 as its static target.
#include <hwy/highway.h>

#if HWY_STATIC_TARGET != HWY_AVX2
#error "expected Highway's static target AVX2: compile with -march=x86-64-v3 -mpclmul -maes"
#endif

#define QUILLET_BENCH_PHASE4_NAME Phase4HighwayAvx2
#define QUILLET_BENCH_SPECIAL_NAME HighwaySpecialValueMismatchesAvx2
#include "phase4_highway-inl.h"
