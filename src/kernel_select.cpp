// KernelsFor (or KernelsForLibm in the QUILLET_LIBM build of this file).
#include "kernels.h"
#include "variant.h"

namespace quillet {

const KernelSet& QUILLET_VARIANT(KernelsFor)(Target target) {
  switch (target) {
#if defined(__aarch64__)
    case Target::kSve512:
      return QUILLET_VARIANT(Sve512Kernels)();
    case Target::kSve256:
      return QUILLET_VARIANT(Sve256Kernels)();
    case Target::kNeon:
      return QUILLET_VARIANT(NeonKernels)();
#else
    case Target::kAvx512:
      return QUILLET_VARIANT(Avx512Kernels)();
    case Target::kAvx2:
      return QUILLET_VARIANT(Avx2Kernels)();
#endif
    default:  // the baseline, and the targets of another architecture
      break;
  }
  return QUILLET_VARIANT(BaselineKernels)();
}

}  // namespace quillet
