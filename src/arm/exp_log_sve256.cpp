// exp and log over arrays for the tests: SVE at exactly 256 bits. Compiled with
// the same flags as target_sve256.cpp (arm/targets.cmake).
#define QUILLET_TARGET_NS sve256
#define QUILLET_TARGET_LANES SveLanes
#define QUILLET_TARGET Target::kSve256

#include "arm/lanes_sve.h"
#include "exp_log_arrays_impl.h"
