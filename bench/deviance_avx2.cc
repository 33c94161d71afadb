// The kernel's deviance on AVX2 (Highway's static target AVX2), with the
// library's terms and with Highway's; see deviance_kernels-inl.h. Compiled
// with -march=x86-64-v3 -mpclmul -maes: without AES and CLMUL, Highway 1.0.3
// silently takes SSE4 as its static target.
#include <hwy/highway.h>

#if HWY_STATIC_TARGET != HWY_AVX2
#error "expected Highway's static target AVX2: compile with -march=x86-64-v3 -mpclmul -maes"
#endif

#define QUILLET_TARGET_NS bench_avx2
#include "x86/lanes_avx2.h"

#define QUILLET_BENCH_LANES Avx2Lanes
#define QUILLET_BENCH_KERNELS_FUNCTION DevianceKernelsAvx2
#include "deviance_kernels-inl.h"
