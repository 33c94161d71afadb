// The deviance term of the one-lane calc_dev_binary (one_lane.h) with FMA
// instructions: tiny_kernels.h compiled with AVX and FMA only (-mavx -mfma, see
// CMakeLists.txt), features that are all in CPUID leaf 1, so that the entry
// point's check before using it is a single lookup.
#include "variant.h"

#define QUILLET_TARGET_NS QUILLET_VARIANT(tiny_fma)

#include "kernels.h"
#include "lanes_scalar.h"
#include "tiny_kernels.h"

#if !defined(__FMA__) || defined(QUILLET_EMULATED_FMA)
#error "target_tiny_fma.cpp must be compiled with FMA instructions"
#endif

namespace quillet {

double QUILLET_VARIANT(OneLaneDevianceTermFma)(double t, double a, double w) {
  return QUILLET_TARGET_NS::TinyDevianceTerm(t, a, w);
}

}  // namespace quillet
