// Which calls run one lane wide (OneLaneKernels, kernels.h), and on which
// one-lane kernels: for calls of a few entries, the CPU check, the call
// through a vector kernel set and its set-up (masks, transposes, read-ahead)
// cost more than its lanes save. Every path gives the same bits, so the
// choice is one of speed alone, made here and nowhere else.
#ifndef QUILLET_ONE_LANE_H_
#define QUILLET_ONE_LANE_H_

#include <cstddef>

#include "kernels.h"
#if defined(__x86_64__)
#include "x86/cpu_features.h"
#endif

namespace quillet {

// The most entries (rows * columns) of a call that runs one lane wide. A
// pre_sum entry is three products and a sum; a calc_dev_binary entry adds an
// exp, a division and a log, which the vector kernels form with lanes along
// the rows even for a single column.
constexpr std::size_t kOneLaneMostPreSumEntries = 32;
constexpr std::size_t kOneLaneMostCalcDevBinaryEntries = 4;

inline bool PreSumRunsOneLane(std::size_t rows, std::size_t columns) {
  return rows * columns <= kOneLaneMostPreSumEntries;
}

inline bool CalcDevBinaryRunsOneLane(std::size_t rows, std::size_t columns) {
  return rows * columns <= kOneLaneMostCalcDevBinaryEntries;
}

// The one-lane kernels of calc_dev_binary on this CPU. On x86-64: compiled
// with FMA instructions where the CPU has them and asking is cheap
// (cpu_features.h), else the baseline's, which emulate the fused operations
// exactly. On AArch64, fused multiply-add is in the base instruction set, so
// the baseline's use it and no CPU check is needed. (pre_sum has no fused
// operation: the baseline's one lane serves every CPU.)
template <ExpLog kExpLog>
const KernelSet& OneLaneCalcDevBinaryKernels() {
#if defined(__x86_64__)
  if (cpu::kCheapCheck && cpu::OneLaneFma()) return OneLaneFmaKernels<kExpLog>();
#endif
  return OneLaneKernels<kExpLog>();
}

}  // namespace quillet

#endif  // QUILLET_ONE_LANE_H_
