// calc_dev_binary one column and one row at a time, with no blocks, masks or
// transposes: for calls of a few entries, where a vector kernel's set-up
// costs more than its lanes save. The operations and their order are the
// column kernels' (column_kernels_impl.h), so are the bits. Everything here
// is plain arithmetic, the same on every instruction set; the deviance term,
// whose exp and log use fused multiply-adds, comes from a per-target
// function (tiny_kernels.h).
#ifndef QUILLET_ONE_LANE_H_
#define QUILLET_ONE_LANE_H_

#include <cstddef>

namespace quillet {

// (log(|a - 1 / (exp(t) + 1)|) * -2) * w, a = 0 for an event and 1 otherwise.
using DevianceTermFn = double (*)(double t, double a, double w);

// The deviance term function is asked for (choose_term(), which may cost a
// call into the C library) once per call, before the first column.
template <class ChooseTerm>
inline void OneLaneCalcDevBinary(ChooseTerm choose_term, const double* x, std::size_t n,
                                 std::size_t p, const double* y, const double* mu,
                                 const double* eta, const double* var_w, const double* w,
                                 double* resid_w, const double* penalty, double* info,
                                 double* coef, double* dev) {
  for (std::size_t j = 0; j < n; ++j) resid_w[j] = (y[j] - mu[j]) * w[j];
  if (p == 0) return;
  const DevianceTermFn term = choose_term();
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
      sum_dev = sum_dev + term(t, y[j] == 1.0 ? 0.0 : 1.0, w[j]);
    }
    dev[i] = sum_dev;
  }
}

}  // namespace quillet

#endif  // QUILLET_ONE_LANE_H_
