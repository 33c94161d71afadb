// The deviance kernel's exp and log over arrays, one set per target: the
// vector cores of exp_log.h, with the scalar functions for the inputs the
// cores do not take, exactly as the deviance phase combines them. For the
// accuracy tests only: they are compiled into the internal static library and
// never into the shared image, which carries the two entry points and what
// they call, nothing else.
#ifndef QUILLET_EXP_LOG_ARRAYS_H_
#define QUILLET_EXP_LOG_ARRAYS_H_

#include <cstddef>

#include "kernels.h"

namespace quillet {

struct ExpLogSet {
  const char* name;  // the target's name, as in its KernelSet
  void (*exp_array)(const double* in, std::size_t count, double* out);
  void (*log_array)(const double* in, std::size_t count, double* out);
};

// The set of a target of this build (ExpLogOf, kernels.h); the baseline's for
// any other.
template <Target... kTargets>
const ExpLogSet& ExpLogAmong(TargetList<kTargets...>, Target target) {
  const ExpLogSet* set = &ExpLogOf<Target::kBaseline>();
  ((target == kTargets ? (void)(set = &ExpLogOf<kTargets>()) : (void)0), ...);
  return *set;
}

inline const ExpLogSet& ExpLogFor(Target target) { return ExpLogAmong(BuiltTargets{}, target); }

}  // namespace quillet

#endif  // QUILLET_EXP_LOG_ARRAYS_H_
