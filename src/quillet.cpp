// The two exported entry points: read the counts, apply the contract for
// counts of 0 or less, and hand sizes and arrays to the kernels: one lane
// wide for calls of a few entries (one_lane.h), else those of the widest
// target this CPU runs.
#include "quillet.h"

#include <cstddef>
#include <cstdint>

#include "kernels.h"
#include "one_lane.h"
#include "variant.h"

// pre_sum's one lane is compiled right here, so that a tiny call makes no
// call at all: it has no fused operation, so these instructions give the
// bits of every kernel.
#define QUILLET_TARGET_NS entry_point
#include "column_kernels_impl.h"
#include "lanes_scalar.h"

namespace {

using OneLane = quillet::entry_point::ColumnKernels<
    quillet::entry_point::ScalarLanes,
    quillet::entry_point::TermsOf<quillet::entry_point::ScalarLanes, quillet::kBuiltExpLog>>;

std::size_t CountOf(std::int32_t count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// Out of line, so that the entry point's path for tiny problems saves and
// restores no registers for the CPU check it skips.
__attribute__((noinline)) void VectorPreSum(const double* x, std::size_t rows, std::size_t cols,
                                            const double* var_w, const double* w, double* sums) {
  quillet::KernelsFor<quillet::kBuiltExpLog>(quillet::BestTarget())
      .pre_sum(x, rows, cols, var_w, w, sums);
}

// Out of line too: every call the entry point makes is then a sibling call
// with the caller's own stack arguments, and the entry point saves no
// registers for the paths it does not take.
__attribute__((noinline)) void VectorCalcDevBinary(const double* x, std::size_t rows,
                                                   std::size_t columns, const double* y,
                                                   const double* mu, const double* eta,
                                                   const double* var_w, const double* w,
                                                   double* resid_w, const double* penalty,
                                                   double* info, double* coef, double* dev) {
  quillet::KernelsFor<quillet::kBuiltExpLog>(quillet::BestTarget())
      .calc_dev_binary(x, rows, columns, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
}

}  // namespace

extern "C" {

// Not vectorised: for the few entries the one lane sums here, the vector
// loop's set-up and extra registers (saved and restored on every call) cost
// more than it saves.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
QUILLET_API void pre_sum(const double* x, const int32_t* n, const int32_t* p,
                         const double* var_w, const double* w, double* sums) {
  const std::int32_t columns = *p;
  if (columns <= 0) return;  // n is not even read
  const std::size_t rows = CountOf(*n);
  const std::size_t cols = static_cast<std::size_t>(columns);
  if (quillet::PreSumRunsOneLane(rows, cols)) {
    OneLane::OneLanePreSum(x, rows, cols, var_w, w, sums);
    return;
  }
  VectorPreSum(x, rows, cols, var_w, w, sums);
}

QUILLET_API void calc_dev_binary(const double* x, const int32_t* n, const int32_t* p,
                                 const double* y, const double* mu, const double* eta,
                                 const double* var_w, const double* w, double* resid_w,
                                 const double* penalty, double* info, double* coef,
                                 double* dev) {
  const std::size_t rows = CountOf(*n);
  const std::size_t columns = CountOf(*p);
  if (quillet::CalcDevBinaryRunsOneLane(rows, columns)) {
    quillet::OneLaneCalcDevBinaryKernels<quillet::kBuiltExpLog>().calc_dev_binary(
        x, rows, columns, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
    return;
  }
  VectorCalcDevBinary(x, rows, columns, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
}

}  // extern "C"
