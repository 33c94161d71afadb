// The straightforward scalar evaluation of both functions, written from their
// contracts phase by phase, with the C library's exp and log. It is the oracle
// of the tests and the baseline loop of the benchmarks. Compile it with
// -ffp-contract=off (the project's default), or the compiler may fuse a*b + c.
#ifndef QUILLET_TESTS_REFERENCE_H_
#define QUILLET_TESTS_REFERENCE_H_

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quillet_ref {

inline void PreSum(const double* x, const std::int32_t* n, const std::int32_t* p,
                   const double* var_w, const double* w, double* sums) {
  const std::int32_t pc = *p;
  if (pc <= 0) return;
  const std::int32_t nc = *n;
  for (std::int64_t i = 0; i < pc; ++i) {
    double s = 0.0;
    for (std::int64_t j = 0; j < nc; ++j) {
      const double v = x[i * static_cast<std::int64_t>(nc) + j];
      s = s + ((v * v) * w[j]) * var_w[j];
    }
    sums[i] = s;
  }
}

// The deviance phase alone, given the coefficients: dev[i] for every column.
inline void Deviance(const double* x, std::int64_t n, std::int64_t p, const double* y,
                     const double* eta, const double* w, const double* coef, double* dev) {
  for (std::int64_t i = 0; i < p; ++i) {
    dev[i] = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
      const double t = -((x[i * n + j] * coef[i]) + eta[j]);
      const double e = std::exp(t);
      const double m = 1.0 / (e + 1.0);
      const double q = y[j] == 1.0 ? m : 1.0 - m;
      dev[i] = dev[i] + ((std::log(q) * -2.0) * w[j]);
    }
  }
}

inline void CalcDevBinary(const double* x, const std::int32_t* n, const std::int32_t* p,
                          const double* y, const double* mu, const double* eta,
                          const double* var_w, const double* w, double* resid_w,
                          const double* penalty, double* info, double* coef, double* dev) {
  const std::int32_t nc = *n;
  const std::int32_t pc = *p;
  const std::int64_t nn = nc;
  if (pc > 0) {
    for (std::int64_t i = 0; i < pc; ++i) {
      double s = 0.0;
      for (std::int64_t j = 0; j < nc; ++j) {
        const double v = x[i * nn + j];
        s = s + ((v * v) * w[j]) * var_w[j];
      }
      info[i] = s;
    }
  }
  for (std::int64_t j = 0; j < nc; ++j) resid_w[j] = (y[j] - mu[j]) * w[j];
  if (pc <= 0) return;
  for (std::int64_t i = 0; i < pc; ++i) {
    double s = 0.0;
    for (std::int64_t j = 0; j < nc; ++j) s = s + x[i * nn + j] * resid_w[j];
    const double r = 1.0 / (info[i] + penalty[i]);
    coef[i] = s * r;
  }
  Deviance(x, nc, pc, y, eta, w, coef, dev);
}

}  // namespace quillet_ref

#endif  // QUILLET_TESTS_REFERENCE_H_
