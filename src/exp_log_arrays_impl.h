// Defines ExpLogOf<QUILLET_TARGET>, the ExpLogSet of one target. Included by
// exactly one translation unit per target, compiled with that target's flags,
// after its lane type, with QUILLET_TARGET naming the target,
// QUILLET_TARGET_NS its namespace (the one its kernels use) and
// QUILLET_TARGET_LANES its lane type.
#include "exp_log.h"
#include "exp_log_arrays.h"

namespace quillet {
namespace QUILLET_TARGET_NS {
namespace {

using Lanes = QUILLET_TARGET_LANES;

// Vectors of the core, then the scalar function wherever the core's range
// does not hold (NaN included), as the deviance phase redoes its lanes.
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

constexpr ExpLogSet kExpLogSet = {Lanes::kName, &ExpArray, &LogArray};

}  // namespace
}  // namespace QUILLET_TARGET_NS

template <>
const ExpLogSet& ExpLogOf<QUILLET_TARGET>() {
  return QUILLET_TARGET_NS::kExpLogSet;
}

}  // namespace quillet
