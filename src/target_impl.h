// Defines the KernelSet of one target. Included by exactly one translation
// unit per target, after its lane type, with QUILLET_TARGET_NS naming the
// target's namespace, QUILLET_TARGET_LANES its lane type and
// QUILLET_TARGET_FUNCTION the accessor that kernels.h declares.
#include "column_kernels_impl.h"
#include "kernels.h"

namespace quillet {
namespace QUILLET_TARGET_NS {
namespace {

using Lanes = QUILLET_TARGET_LANES;
using Kernels = ColumnKernels<Lanes>;
// pre_sum one lane wide, compiled with this target's instructions: for fewer
// columns than lanes, where each block's transpose would cost more than its
// few sums. (calc_dev_binary keeps the vector kernel even then: its deviance
// terms, nearly all of its work, run with lanes along the rows, so every lane
// is busy whatever the number of columns.) Both give the same bits.
using NarrowKernels = ColumnKernels<ScalarLanes>;
static_assert(Lanes::kLanes == 1 || Lanes::kLanes >= kFewestVectorLanes,
              "the entry point runs pre_sum one lane wide below kFewestVectorLanes columns");

void PreSum(const double* x, std::size_t n, std::size_t p, const double* var_w, const double* w,
            double* sums) {
  if (p < Lanes::kLanes) {
    NarrowKernels::PreSum(x, n, p, var_w, w, sums);
  } else {
    Kernels::PreSum(x, n, p, var_w, w, sums);
  }
}

#ifdef QUILLET_LIBM
constexpr const char* kSetName = Lanes::kLibmName;
#else
constexpr const char* kSetName = Lanes::kName;
#endif

constexpr KernelSet kKernelSet = {kSetName, &PreSum, &Kernels::CalcDevBinary};

}  // namespace
}  // namespace QUILLET_TARGET_NS

const KernelSet& QUILLET_TARGET_FUNCTION() { return QUILLET_TARGET_NS::kKernelSet; }

}  // namespace quillet
