// ExpLogFor over the AArch64 targets.
#include "exp_log_arrays.h"

namespace quillet {

const ExpLogSet& ExpLogFor(Target target) {
  switch (target) {
    case Target::kSve512:
      return Sve512ExpLog();
    case Target::kSve256:
      return Sve256ExpLog();
    case Target::kNeon:
      return NeonExpLog();
    default:  // the baseline, and the targets of another architecture
      break;
  }
  return BaselineExpLog();
}

}  // namespace quillet
