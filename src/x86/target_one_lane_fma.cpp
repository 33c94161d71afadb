// The one-lane kernels (kernels.h) with FMA instructions: compiled with AVX
// and FMA only (-mavx -mfma, see targets.cmake), features that are all in
// CPUID leaf 1, so that the entry point's check before using them is a
// single lookup (cpu_features.h).
#define QUILLET_TARGET_NS one_lane_fma
#define QUILLET_ONE_LANE_FUNCTION OneLaneFmaKernels

#include "one_lane_impl.h"

#if !defined(__FMA__) || defined(QUILLET_EMULATED_FMA)
#error "target_one_lane_fma.cpp must be compiled with FMA instructions"
#endif
