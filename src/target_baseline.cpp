// Portable baseline: plain x86-64 (or any other CPU), one lane.
#include "variant.h"

#define QUILLET_TARGET_NS QUILLET_VARIANT(baseline)
#define QUILLET_TARGET_LANES ScalarLanes
#define QUILLET_TARGET_FUNCTION QUILLET_VARIANT(BaselineKernels)

#include "lanes_scalar.h"
#include "target_impl.h"
