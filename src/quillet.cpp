// The two exported entry points: read the counts, apply the contract for
// counts of 0 or less, and hand sizes and arrays to the kernels of the widest
// target this CPU runs (pre_sum on problems too small for vectors to pay: to
// the baseline's, without asking the CPU; calc_dev_binary on a few entries:
// to a one-lane kernel).
#include "quillet.h"

#include <cstddef>
#include <cstdint>

#include "kernels.h"
#include "one_lane.h"
#include "variant.h"
#if defined(__x86_64__)
#include "x86/one_lane_term.h"
#elif defined(__aarch64__)
#include "arm/one_lane_term.h"
#endif

namespace {

std::size_t CountOf(std::int32_t count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// Out of line, so that the entry point's path for tiny problems saves and
// restores no registers for the CPU check it skips.
__attribute__((noinline)) void VectorPreSum(const double* x, std::size_t rows, std::size_t cols,
                                            const double* var_w, const double* w, double* sums) {
  quillet::QUILLET_VARIANT(KernelsFor)(quillet::BestTarget())
      .pre_sum(x, rows, cols, var_w, w, sums);
}

// Out of line too, like the one-lane kernels: every call the entry point
// makes is then a sibling call with the caller's own stack arguments, and
// the entry point saves no registers for the paths it does not take.
__attribute__((noinline)) void VectorCalcDevBinary(const double* x, std::size_t rows,
                                                   std::size_t columns, const double* y,
                                                   const double* mu, const double* eta,
                                                   const double* var_w, const double* w,
                                                   double* resid_w, const double* penalty,
                                                   double* info, double* coef, double* dev) {
  quillet::QUILLET_VARIANT(KernelsFor)(quillet::BestTarget())
      .calc_dev_binary(x, rows, columns, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
}

}  // namespace

extern "C" {

// Not vectorised: for the few entries this function sums itself, the vector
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
  if (cols < quillet::kFewestVectorLanes) {
    // One lane, right here: the kernels' arithmetic for each column (no
    // fused operation, so the same bits with any instruction set).
    for (std::size_t i = 0; i < cols; ++i) {
      const double* col = x + i * rows;
      double s = 0.0;
      for (std::size_t j = 0; j < rows; ++j) s = s + ((col[j] * col[j]) * w[j]) * var_w[j];
      sums[i] = s;
    }
  } else if (rows * cols <= quillet::kFewestEntriesForVectors) {
    quillet::QUILLET_VARIANT(BaselinePreSum)(x, rows, cols, var_w, w, sums);
  } else {
    VectorPreSum(x, rows, cols, var_w, w, sums);
  }
}

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
QUILLET_API void calc_dev_binary(const double* x, const int32_t* n, const int32_t* p,
                                 const double* y, const double* mu, const double* eta,
                                 const double* var_w, const double* w, double* resid_w,
                                 const double* penalty, double* info, double* coef,
                                 double* dev) {
  const std::size_t rows = CountOf(*n);
  const std::size_t columns = CountOf(*p);
  if (rows * columns <= quillet::kMostEntriesForOneLane) {
    // One lane, right here, with the deviance term its architecture's
    // header chooses (the same bits whichever it is).
    quillet::OneLaneCalcDevBinary(quillet::ChooseOneLaneTerm,
        x, rows, columns, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
    return;
  }
  VectorCalcDevBinary(x, rows, columns, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
}

}  // extern "C"
