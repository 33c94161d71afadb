// The deviance alone, given the coefficients, in the implementations the
// benchmark compares: the plain loop, and the kernel's deviance passes
// (ColumnKernels::DeviancePass) compiled in the benchmark for one vector
// target with two terms policies, the library's own exp and log and
// Highway's. The two kernel builds share every
// instruction but the terms, so they differ in exp and log alone.
#ifndef QUILLET_BENCH_DEVIANCE_H_
#define QUILLET_BENCH_DEVIANCE_H_

#include <cstddef>

namespace quillet_bench {

// dev[i] = sum over j of (log(q) * -2) * w[j] for i in [0, p), with
// t = -((x[i*n + j] * coef[i]) + eta[j]), m = 1 / (exp(t) + 1) and q = m for
// y[j] == 1, else 1 - m.
using DevianceFn = void (*)(const double* x, std::size_t n, std::size_t p, const double* coef,
                            const double* y, const double* eta, const double* w, double* dev);

// The plain loop's deviance (tests/support/reference.h) with the C library's
// exp and log, out of line.
void DevianceLoop(const double* x, std::size_t n, std::size_t p, const double* coef,
                  const double* y, const double* eta, const double* w, double* dev);

// The kernel's deviance on one vector target, built with that target's flags.
struct DevianceKernels {
  const char* target;  // "avx2", "avx512"
  DevianceFn own;      // the library's exp and log (the default terms)
  DevianceFn highway;  // Highway's Exp and Log, special values guarded
  // Checks the Highway terms on special and boundary values of t against the
  // C library; returns the number of mismatches and describes the first in
  // `what`. `raw` receives Highway's unguarded results on special values.
  // Both buffers hold at least kMessageSize bytes.
  int (*highway_mismatches)(char* what, char* raw);
};
constexpr std::size_t kMessageSize = 160;

const DevianceKernels& DevianceKernelsAvx2();
const DevianceKernels& DevianceKernelsAvx512();

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_DEVIANCE_H_
