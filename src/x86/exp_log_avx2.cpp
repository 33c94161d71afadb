// exp and log over arrays for the tests: x86-64-v3, four lanes. Compiled with
// the same flags as target_avx2.cpp (src/CMakeLists.txt).
#define QUILLET_TARGET_NS avx2
#define QUILLET_TARGET_LANES Avx2Lanes
#define QUILLET_TARGET Target::kAvx2

#include "x86/lanes_avx2.h"
#include "exp_log_arrays_impl.h"
