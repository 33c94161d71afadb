// exp and log over arrays for the tests: SVE at exactly 512 bits. Compiled with
// the same flags as target_sve512.cpp (arm/targets.cmake).
#define QUILLET_TARGET_NS sve512
#define QUILLET_TARGET_LANES SveLanes
#define QUILLET_TARGET Target::kSve512

#include "arm/lanes_sve.h"
#include "exp_log_arrays_impl.h"
