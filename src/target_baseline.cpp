// Portable baseline: plain x86-64, four lanes in SSE2 registers (any other
// CPU: one lane).
#include "variant.h"

#define QUILLET_TARGET_NS QUILLET_VARIANT(baseline)
#define QUILLET_TARGET_FUNCTION QUILLET_VARIANT(BaselineKernels)

#include "lanes_scalar.h"
#if defined(QUILLET_EMULATED_FMA) && defined(__SSE2__)
#include "x86/lanes_sse2.h"
#define QUILLET_TARGET_LANES Sse2Lanes
#else
#define QUILLET_TARGET_LANES ScalarLanes
#endif
#include "target_impl.h"
#include "tiny_kernels.h"

namespace quillet {

void QUILLET_VARIANT(BaselinePreSum)(const double* x, std::size_t n, std::size_t p,
                                     const double* var_w, const double* w, double* sums) {
  QUILLET_TARGET_NS::PreSum(x, n, p, var_w, w, sums);
}

double QUILLET_VARIANT(OneLaneDevianceTermBaseline)(double t, double a, double w) {
  return QUILLET_TARGET_NS::TinyDevianceTerm(t, a, w);
}

}  // namespace quillet
