// AArch64 Advanced SIMD: two lanes. Compiled with the default AArch64 flags.
#define QUILLET_TARGET_NS neon
#define QUILLET_TARGET_LANES NeonLanes
#define QUILLET_TARGET Target::kNeon

#include "arm/lanes_neon.h"
#include "target_impl.h"
