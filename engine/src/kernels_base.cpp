// The engine's per-row loops for baseline; built with that level's flags.
#define QUILLET_ENGINE_LEVEL base
#define QUILLET_ENGINE_LEVEL_NAME "base"
#define QUILLET_ENGINE_WIDTH 16
#include "kernels_impl.h"
