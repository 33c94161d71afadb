// ExpLogFor over the x86-64 targets.
#include "exp_log_arrays.h"

namespace quillet {

const ExpLogSet& ExpLogFor(Target target) {
  switch (target) {
    case Target::kAvx512:
      return Avx512ExpLog();
    case Target::kAvx2:
      return Avx2ExpLog();
    default:  // the baseline, and the targets of another architecture
      break;
  }
  return BaselineExpLog();
}

}  // namespace quillet
