// The engine's per-row loops for x86-64-v4 (AVX-512); built with that level's flags.
#define QUILLET_ENGINE_LEVEL v4
#define QUILLET_ENGINE_LEVEL_NAME "v4"
#define QUILLET_ENGINE_WIDTH 64
#include "kernels_impl.h"
