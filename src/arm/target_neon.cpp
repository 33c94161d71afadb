// AArch64 Advanced SIMD: two lanes. Compiled with the default AArch64 flags.
#include "variant.h"

#define QUILLET_TARGET_NS QUILLET_VARIANT(neon)
#define QUILLET_TARGET_LANES NeonLanes
#define QUILLET_TARGET_FUNCTION QUILLET_VARIANT(NeonKernels)

#include "arm/lanes_neon.h"
#include "target_impl.h"
