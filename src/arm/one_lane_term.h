// The deviance term of the one-lane calc_dev_binary (one_lane.h) on AArch64:
// fused multiply-add is in the base instruction set, so the baseline's term
// already uses it, and no CPU check is needed.
#ifndef QUILLET_ARM_ONE_LANE_TERM_H_
#define QUILLET_ARM_ONE_LANE_TERM_H_

#include "kernels.h"
#include "one_lane.h"
#include "variant.h"

namespace quillet {

inline DevianceTermFn ChooseOneLaneTerm() { return &QUILLET_VARIANT(OneLaneDevianceTermBaseline); }

}  // namespace quillet

#endif  // QUILLET_ARM_ONE_LANE_TERM_H_
