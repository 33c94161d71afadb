// Defines the one-lane kernel set (kernels.h) of the variant being built:
// the column kernels at one lane, compiled with the including translation
// unit's instructions. Included by target_one_lane.cpp (the baseline's) and
// x86/target_one_lane_fma.cpp, with QUILLET_TARGET_NS naming the namespace and
// QUILLET_ONE_LANE_FUNCTION the accessor.
#include "column_kernels_impl.h"
#include "kernels.h"
#include "lanes_scalar.h"
#include "variant.h"

namespace quillet {
namespace QUILLET_TARGET_NS {
namespace {

using Kernels = ColumnKernels<ScalarLanes, TermsOf<ScalarLanes, kBuiltExpLog>>;

constexpr KernelSet kKernelSet = {
    kBuiltExpLog == ExpLog::kLibm ? "one lane+libm" : "one lane", &Kernels::PreSum,
    &Kernels::CalcDevBinary};

}  // namespace
}  // namespace QUILLET_TARGET_NS

template <>
const KernelSet& QUILLET_ONE_LANE_FUNCTION<kBuiltExpLog>() {
  return QUILLET_TARGET_NS::kKernelSet;
}

}  // namespace quillet
