// SVE at a vector length of exactly 256 bits: 4 lanes. Compiled with
// -march=armv8.2-a+sve -msve-vector-bits=256.
#define QUILLET_TARGET_NS sve256
#define QUILLET_TARGET_LANES SveLanes
#define QUILLET_TARGET Target::kSve256

#include "arm/lanes_sve.h"
#include "target_impl.h"
