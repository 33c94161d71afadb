// exp and log over arrays for the tests: the portable baseline, one lane.
#define QUILLET_TARGET_NS baseline
#define QUILLET_TARGET_LANES ScalarLanes
#define QUILLET_TARGET Target::kBaseline

#include "lanes_scalar.h"
#include "exp_log_arrays_impl.h"
