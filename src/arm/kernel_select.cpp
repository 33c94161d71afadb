// KernelsFor (or KernelsForLibm in the QUILLET_LIBM build of this file):
// the AArch64 targets.
#include "kernels.h"
#include "variant.h"

namespace quillet {

const KernelSet& QUILLET_VARIANT(KernelsFor)(Target target) {
  switch (target) {
    case Target::kSve512:
      return QUILLET_VARIANT(Sve512Kernels)();
    case Target::kSve256:
      return QUILLET_VARIANT(Sve256Kernels)();
    case Target::kNeon:
      return QUILLET_VARIANT(NeonKernels)();
    default:  // the baseline, and the targets of another architecture
      break;
  }
  return QUILLET_VARIANT(BaselineKernels)();
}

}  // namespace quillet
