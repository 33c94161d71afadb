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

void ExpArray(const double* in, std::size_t count, double* out) {
  constexpr std::size_t kN = Lanes::kLanes;
  for (std::size_t i = 0; i < count; i += kN) {
    const std::size_t k = count - i < kN ? count - i : kN;
    const typename Lanes::V t = Lanes::LoadN(in + i, k);
    Lanes::StoreN(out + i, ExpCore<Lanes>(t), k);
    const unsigned redo = ~Lanes::InRange(t, -kExpCoreMax, kExpCoreMax);
    for (std::size_t c = 0; c < k; ++c) {
      if (redo & (1u << c)) out[i + c] = Exp(in[i + c]);
    }
  }
}

void LogArray(const double* in, std::size_t count, double* out) {
  constexpr std::size_t kN = Lanes::kLanes;
  for (std::size_t i = 0; i < count; i += kN) {
    const std::size_t k = count - i < kN ? count - i : kN;
    Lanes::StoreN(out + i, LogCore<Lanes>(Lanes::LoadN(in + i, k)), k);
    for (std::size_t c = 0; c < k; ++c) {
      const double q = in[i + c];
      if (!(q >= 0x1p-1022 && q <= 0x1.fffffffffffffp1023)) out[i + c] = Log(q);
    }
  }
}

#ifdef QUILLET_LIBM
constexpr const char* kSetName = Lanes::kLibmName;
#else
constexpr const char* kSetName = Lanes::kName;
#endif

constexpr KernelSet kKernelSet = {kSetName, &PreSum, &Kernels::CalcDevBinary,
                                  &ExpArray, &LogArray};

}  // namespace
}  // namespace QUILLET_TARGET_NS

const KernelSet& QUILLET_TARGET_FUNCTION() { return QUILLET_TARGET_NS::kKernelSet; }

}  // namespace quillet
