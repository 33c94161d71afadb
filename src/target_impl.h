// Defines KernelsOf<QUILLET_TARGET, kBuiltExpLog>: the kernel set of one
// target in the variant being built (variant.h). Included by exactly one
// translation unit per target, after its lane type, with QUILLET_TARGET
// naming the target, QUILLET_TARGET_NS its namespace and QUILLET_TARGET_LANES
// its lane type.
#include "column_kernels_impl.h"
#include "kernels.h"
#include "variant.h"

namespace quillet {
namespace QUILLET_TARGET_NS {
namespace {

using Lanes = QUILLET_TARGET_LANES;
using Kernels = ColumnKernels<Lanes, TermsOf<Lanes, kBuiltExpLog>>;

constexpr KernelSet kKernelSet = {
    kBuiltExpLog == ExpLog::kLibm ? Lanes::kLibmName : Lanes::kName, &Kernels::PreSum,
    &Kernels::CalcDevBinary};

}  // namespace
}  // namespace QUILLET_TARGET_NS

template <>
const KernelSet& KernelsOf<QUILLET_TARGET, kBuiltExpLog>() {
  return QUILLET_TARGET_NS::kKernelSet;
}

}  // namespace quillet
