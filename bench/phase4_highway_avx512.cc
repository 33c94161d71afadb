// Highway peer of the deviance phase for AVX-512 (HWY_AVX3). Compiled with
// -march=x86-64-v4 -mpclmul -maes: Highway 1.0.3 takes AVX3 as its static
// target only when AES and CLMUL accompany the AVX-512 flags.
#include <hwy/highway.h>

#if HWY_STATIC_TARGET != HWY_AVX3
#error "expected Highway's static target AVX3: compile with -march=x86-64-v4 -mpclmul -maes"
#endif

#define QUILLET_BENCH_PHASE4_NAME Phase4HighwayAvx512
#define QUILLET_BENCH_SPECIAL_NAME HighwaySpecialValueMismatchesAvx512
#include "phase4_highway-inl.h"
