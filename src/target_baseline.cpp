// Portable baseline: plain x86-64 (or any other CPU), one lane.
#include "variant.h"

#define QUILLET_TARGET_NS QUILLET_VARIANT(baseline)
#define QUILLET_TARGET_LANES ScalarLanes
#define QUILLET_TARGET_FUNCTION QUILLET_VARIANT(BaselineKernels)

#include "lanes_scalar.h"
#include "target_impl.h"

namespace quillet {

void QUILLET_VARIANT(BaselinePreSum)(const double* x, std::size_t n, std::size_t p,
                                     const double* var_w, const double* w, double* sums) {
  QUILLET_TARGET_NS::PreSum(x, n, p, var_w, w, sums);
}

}  // namespace quillet
