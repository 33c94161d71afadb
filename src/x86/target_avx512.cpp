// x86-64-v4: AVX-512 F/CD/BW/DQ/VL, eight lanes. Compiled with -march=x86-64-v4.
#define QUILLET_TARGET_NS avx512
#define QUILLET_TARGET_LANES Avx512Lanes
#define QUILLET_TARGET Target::kAvx512

#include "x86/lanes_avx512.h"
#include "target_impl.h"
