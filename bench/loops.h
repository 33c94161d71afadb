// The plain scalar loops (tests/support/reference.h), compiled in the
// benchmark for the baseline CPU and kept out of line, so that they are timed
// as a call like every other row and repeated calls cannot be folded
// together. The deviance alone is DevianceLoop in deviance.h.
#ifndef QUILLET_BENCH_LOOPS_H_
#define QUILLET_BENCH_LOOPS_H_

#include <cstdint>

namespace quillet_bench {

void LoopPreSum(const double* x, const std::int32_t* n, const std::int32_t* p,
                const double* var_w, const double* w, double* sums);

void LoopCalcDevBinary(const double* x, const std::int32_t* n, const std::int32_t* p,
                       const double* y, const double* mu, const double* eta, const double* var_w,
                       const double* w, double* resid_w, const double* penalty, double* info,
                       double* coef, double* dev);

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_LOOPS_H_
