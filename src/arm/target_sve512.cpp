// SVE at a vector length of exactly 512 bits: 8 lanes. Compiled with
// -march=armv8.2-a+sve -msve-vector-bits=512.
#include "variant.h"

#define QUILLET_TARGET_NS QUILLET_VARIANT(sve512)
#define QUILLET_TARGET_LANES SveLanes
#define QUILLET_TARGET_FUNCTION QUILLET_VARIANT(Sve512Kernels)

#include "arm/lanes_sve.h"
#include "target_impl.h"
