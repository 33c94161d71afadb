// calc_dev_binary for tiny calls with FMA instructions: the one-lane code of
// tiny_kernels.h, compiled with AVX and FMA only (-mavx -mfma, see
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

void QUILLET_VARIANT(TinyCalcDevBinaryFma)(const double* x, std::size_t n, std::size_t p,
                                           const double* y, const double* mu, const double* eta,
                                           const double* var_w, const double* w,
                                           double* resid_w, const double* penalty, double* info,
                                           double* coef, double* dev) {
  QUILLET_TARGET_NS::TinyCalcDevBinary(x, n, p, y, mu, eta, var_w, w, resid_w, penalty, info,
                                       coef, dev);
}

}  // namespace quillet
