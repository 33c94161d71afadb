// exp and log over arrays for the tests: x86-64-v4, eight lanes. Compiled with
// the same flags as target_avx512.cpp (src/CMakeLists.txt).
#define QUILLET_TARGET_NS avx512
#define QUILLET_TARGET_LANES Avx512Lanes
#define QUILLET_TARGET Target::kAvx512

#include "x86/lanes_avx512.h"
#include "exp_log_arrays_impl.h"
