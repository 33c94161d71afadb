// x86-64-v3: AVX2 + FMA, four lanes. Compiled with -march=x86-64-v3.
#include "variant.h"

#define QUILLET_TARGET_NS QUILLET_VARIANT(avx2)
#define QUILLET_TARGET_LANES Avx2Lanes
#define QUILLET_TARGET_FUNCTION QUILLET_VARIANT(Avx2Kernels)

#include "x86/lanes_avx2.h"
#include "target_impl.h"
