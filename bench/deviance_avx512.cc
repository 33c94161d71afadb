// The kernel's deviance on AVX-512 (Highway's static target AVX3), with the
// library's terms and with Highway's; see deviance_kernels-inl.h. Compiled
// with -march=x86-64-v4 -mpclmul -maes: Highway 1.0.3 takes AVX3 as its
// static target only when AES and CLMUL accompany the AVX-512 flags.
#include <hwy/highway.h>

#if HWY_STATIC_TARGET != HWY_AVX3
#error "expected Highway's static target AVX3: compile with -march=x86-64-v4 -mpclmul -maes"
#endif

#define QUILLET_TARGET_NS bench_avx512
#include "x86/lanes_avx512.h"

#define QUILLET_BENCH_LANES Avx512Lanes
#define QUILLET_BENCH_KERNELS_FUNCTION DevianceKernelsAvx512
#include "deviance_kernels-inl.h"
