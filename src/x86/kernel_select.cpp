// KernelsFor (or KernelsForLibm in the QUILLET_LIBM build of this file):
// the x86-64 targets.
#include "kernels.h"
#include "variant.h"

namespace quillet {

const KernelSet& QUILLET_VARIANT(KernelsFor)(Target target) {
  switch (target) {
    case Target::kAvx512:
      return QUILLET_VARIANT(Avx512Kernels)();
    case Target::kAvx2:
      return QUILLET_VARIANT(Avx2Kernels)();
    default:  // the baseline, and the targets of another architecture
      break;
  }
  return QUILLET_VARIANT(BaselineKernels)();
}

}  // namespace quillet
