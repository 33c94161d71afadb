// Portable baseline: plain x86-64, four lanes in SSE2 registers (any other
// CPU: one lane).
#define QUILLET_TARGET_NS baseline
#define QUILLET_TARGET Target::kBaseline

#include "lanes_scalar.h"
#if defined(QUILLET_EMULATED_FMA) && defined(__SSE2__)
#include "x86/lanes_sse2.h"
#define QUILLET_TARGET_LANES Sse2Lanes
#else
#define QUILLET_TARGET_LANES ScalarLanes
#endif
#include "target_impl.h"
