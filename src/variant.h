// The kernels are compiled twice: with our own exp and log (the default) and,
// with QUILLET_LIBM defined, with the C library's. A translation unit built
// both ways names what it defines by this constant (KernelsOf<target,
// kBuiltExpLog>), so that tests and benchmarks can link both side by side.
// Everything else the two builds share is a template of the terms policy or
// has internal linkage.
#ifndef QUILLET_VARIANT_H_
#define QUILLET_VARIANT_H_

#include "kernels.h"

namespace quillet {

#ifdef QUILLET_LIBM
constexpr ExpLog kBuiltExpLog = ExpLog::kLibm;
#else
constexpr ExpLog kBuiltExpLog = ExpLog::kOwn;
#endif

}  // namespace quillet

#endif  // QUILLET_VARIANT_H_
