// The engine's per-row loops for x86-64-v3 (AVX2); built with that level's flags.
#define QUILLET_ENGINE_LEVEL v3
#define QUILLET_ENGINE_LEVEL_NAME "v3"
#define QUILLET_ENGINE_WIDTH 32
#include "kernels_impl.h"
