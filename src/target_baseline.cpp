// Portable baseline: plain x86-64 (or any other CPU), one lane.
#define QUILLET_TARGET_NS baseline
#define QUILLET_TARGET_LANES ScalarLanes
#define QUILLET_TARGET_FUNCTION BaselineKernels

#include "lanes_scalar.h"
#include "target_impl.h"
