// calc_dev_binary for tiny problems: one column and one row at a time, with
// no blocks, masks or transposes, in the order and with the operations of
// the column kernels (column_kernels_impl.h), so with their bits. For calls
// of a few entries, where a vector kernel's set-up costs more than its lanes
// save. Include after exp_log.h's lane type, with QUILLET_TARGET_NS set.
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

inline void TinyCalcDevBinary(const double* x, std::size_t n, std::size_t p, const double* y,
                              const double* mu, const double* eta, const double* var_w,
                              const double* w, double* resid_w, const double* penalty,
                              double* info, double* coef, double* dev) {
  for (std::size_t j = 0; j < n; ++j) resid_w[j] = (y[j] - mu[j]) * w[j];
  for (std::size_t i = 0; i < p; ++i) {
    const double* col = x + i * n;
    double sum_info = 0.0, sum_score = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double v = col[j];
      sum_info = sum_info + ((v * v) * w[j]) * var_w[j];
      sum_score = sum_score + v * resid_w[j];
    }
    // The reciprocal first, then the product, as the kernels do.
    const double r = 1.0 / (sum_info + penalty[i]);
    const double c = sum_score * r;
    info[i] = sum_info;
    coef[i] = c;
    // -((v * coef) + eta) as (v * (0 - coef)) - eta, as the kernels form it.
    const double neg_coef = 0.0 - c;
    double sum_dev = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double t = col[j] * neg_coef - eta[j];
      sum_dev = sum_dev + TinyDevianceTerm(t, y[j] == 1.0 ? 0.0 : 1.0, w[j]);
    }
    dev[i] = sum_dev;
  }
}

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_TINY_KERNELS_H_
