// SVE at a vector length of exactly 512 bits: 8 lanes. Compiled with
// -march=armv8.2-a+sve -msve-vector-bits=512.
#define QUILLET_TARGET_NS sve512
#define QUILLET_TARGET_LANES SveLanes
#define QUILLET_TARGET Target::kSve512

#include "arm/lanes_sve.h"
#include "target_impl.h"
