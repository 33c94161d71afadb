// The deviance term of the one-lane calc_dev_binary (one_lane.h) on x86-64:
// compiled with FMA instructions where the CPU has them and asking is cheap
// (cpu_features.h), else the baseline's, which emulates the fused operations
// exactly. Both give the same bits.
#ifndef QUILLET_X86_ONE_LANE_TERM_H_
#define QUILLET_X86_ONE_LANE_TERM_H_

#include "kernels.h"
#include "one_lane.h"
#include "variant.h"
#include "x86/cpu_features.h"

namespace quillet {

inline DevianceTermFn ChooseOneLaneTerm() {
  return cpu::kCheapCheck && cpu::OneLaneFma() ? &QUILLET_VARIANT(OneLaneDevianceTermFma)
                                               : &QUILLET_VARIANT(OneLaneDevianceTermBaseline);
}

}  // namespace quillet

#endif  // QUILLET_X86_ONE_LANE_TERM_H_
