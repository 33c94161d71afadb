// The deviance term of calc_dev_binary for one entry, compiled per target
// (target_tiny_fma.cpp, target_baseline.cpp) for the one-lane calc_dev_binary
// of tiny calls (one_lane.h). Include with QUILLET_TARGET_NS set.
#ifndef QUILLET_TINY_KERNELS_H_
#define QUILLET_TINY_KERNELS_H_

#include <cmath>
#include <cstddef>

#include "exp_log.h"

namespace quillet {
namespace QUILLET_TARGET_NS {

// (log(|a - 1 / (exp(t) + 1)|) * -2) * w, a = 0 for an event and 1 otherwise:
// the column kernels' deviance term. The scalar Exp and Log are the vector
// cores inside their ranges and handle every special value outside them.
inline double TinyDevianceTerm(double t, double a, double w) {
#ifdef QUILLET_LIBM
  const double e = std::exp(t);
  const double m = 1.0 / (e + 1.0);
  return (std::log(std::fabs(a - m)) * -2.0) * w;
#else
  const double e = Exp(t);
  const double m = 1.0 / (e + 1.0);
  return (Log(std::fabs(a - m)) * -2.0) * w;
#endif
}

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_TINY_KERNELS_H_
