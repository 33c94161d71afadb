// The one-lane kernels (kernels.h) with the baseline's instructions: on
// x86-64 without FMA instructions, so exp and log take their fused
// multiply-adds from the exact emulation (exact_fma.h).
#define QUILLET_TARGET_NS one_lane
#define QUILLET_ONE_LANE_FUNCTION OneLaneKernels

#include "one_lane_impl.h"
