// x86-64-v3: AVX2 + FMA, four lanes. Compiled with -march=x86-64-v3.
#define QUILLET_TARGET_NS avx2
#define QUILLET_TARGET_LANES Avx2Lanes
#define QUILLET_TARGET Target::kAvx2

#include "x86/lanes_avx2.h"
#include "target_impl.h"
