// exp and log over arrays for the tests: Advanced SIMD, two lanes. Compiled with
// the same flags as target_neon.cpp (arm/targets.cmake).
#define QUILLET_TARGET_NS neon
#define QUILLET_TARGET_LANES NeonLanes
#define QUILLET_TARGET Target::kNeon

#include "arm/lanes_neon.h"
#include "exp_log_arrays_impl.h"
