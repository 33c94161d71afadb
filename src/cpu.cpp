// glibc declares its CPU feature queries with C's _Bool, which clang does not
// accept in C++; the two types are the same on every ABI glibc supports.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif

#include "kernels.h"

namespace quillet {

// CPUID traps to the hypervisor on virtual machines (about 1.8 us here, more
// than a small call's work), so features are read from the C library, which
// queried the CPU and the OS's register support once at process start.
// glibc's lookup is a pure function, one call per CPUID leaf (2-3 ns each
// here), and the checks on one leaf share that call when they sit in one
// function, as here. The targets are compiled for x86-64-v3 and -v4 without
// LZCNT and LAHF/SAHF (see CMakeLists.txt), the only features of those
// levels outside leaves 1 and 7, so two calls cover everything the compiler
// may use.
namespace {

// Leaf 1 ECX and leaf 7 EBX: x86-64-v3 as the targets are compiled.
bool HasX86_64V3() {
  return CPU_FEATURE_ACTIVE(SSE3) && CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1) &&
         CPU_FEATURE_ACTIVE(SSE4_2) && CPU_FEATURE_ACTIVE(POPCNT) &&
         CPU_FEATURE_ACTIVE(CMPXCHG16B) && CPU_FEATURE_ACTIVE(AVX) && CPU_FEATURE_ACTIVE(FMA) &&
         CPU_FEATURE_ACTIVE(F16C) && CPU_FEATURE_ACTIVE(MOVBE) && CPU_FEATURE_ACTIVE(AVX2) &&
         CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2);
}

// What x86-64-v4 adds, all in leaf 7 EBX.
bool HasX86_64V4Extras() {
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512CD) &&
         CPU_FEATURE_ACTIVE(AVX512BW) && CPU_FEATURE_ACTIVE(AVX512DQ) &&
         CPU_FEATURE_ACTIVE(AVX512VL);
}

}  // namespace

bool TargetSupported(Target target) {
  switch (target) {
    case Target::kBaseline:
      return true;
    case Target::kAvx2:
      return HasX86_64V3();
    case Target::kAvx512:
      return HasX86_64V3() && HasX86_64V4Extras();
    default:  // the targets of another architecture
      break;
  }
  return false;
}

Target BestTarget() {
  if (!HasX86_64V3()) return Target::kBaseline;
  return HasX86_64V4Extras() ? Target::kAvx512 : Target::kAvx2;
}

}  // namespace quillet
