// The two exported entry points: read the counts, apply the contract for
// counts of 0 or less, and hand sizes and arrays to the kernels of the widest
// target this CPU runs.
#include "quillet.h"

#include <cstddef>
#include <cstdint>

#include "kernels.h"
#include "variant.h"

namespace {

std::size_t CountOf(std::int32_t count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace

extern "C" {

QUILLET_API void pre_sum(const double* x, const int32_t* n, const int32_t* p,
                         const double* var_w, const double* w, double* sums) {
  const std::int32_t columns = *p;
  if (columns <= 0) return;  // n is not even read
  const auto run =
      static_cast<std::size_t>(columns) < quillet::kFewestVectorLanes
          ? quillet::QUILLET_VARIANT(BaselineKernels)().pre_sum
          : quillet::QUILLET_VARIANT(KernelsFor)(quillet::BestTarget()).pre_sum;
  run(x, CountOf(*n), static_cast<std::size_t>(columns), var_w, w, sums);
}

QUILLET_API void calc_dev_binary(const double* x, const int32_t* n, const int32_t* p,
                                 const double* y, const double* mu, const double* eta,
                                 const double* var_w, const double* w, double* resid_w,
                                 const double* penalty, double* info, double* coef,
                                 double* dev) {
  const std::size_t rows = CountOf(*n);
  const std::size_t columns = CountOf(*p);
  quillet::QUILLET_VARIANT(KernelsFor)(quillet::BestTarget())
      .calc_dev_binary(x, rows, columns, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
}

}  // extern "C"
