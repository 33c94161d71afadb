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

const ExpLogSet& BaselineExpLog();
const ExpLogSet& Avx2ExpLog();
const ExpLogSet& Avx512ExpLog();

inline const ExpLogSet& ExpLogFor(Target target) {
  switch (target) {
    case Target::kAvx512:
      return Avx512ExpLog();
    case Target::kAvx2:
      return Avx2ExpLog();
    case Target::kBaseline:
      break;
  }
  return BaselineExpLog();
}

}  // namespace quillet

#endif  // QUILLET_EXP_LOG_ARRAYS_H_
