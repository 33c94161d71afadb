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
// queried the CPU and the OS's register support once at process start. The
// checks cover everything the compiler may use under -march=x86-64-v3/-v4.
// glibc's lookup is a pure function, so the checks on one CPUID leaf share a
// single call when they sit in one function, as here.
namespace {

bool HasX86_64V3() {
  return CPU_FEATURE_ACTIVE(AVX) && CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA) &&
         CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(F16C) &&
         CPU_FEATURE_ACTIVE(LZCNT) && CPU_FEATURE_ACTIVE(MOVBE);
}

bool HasX86_64V4() {
  return HasX86_64V3() && CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512CD) &&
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
      return HasX86_64V4();
  }
  return false;
}

Target BestTarget() {
  if (HasX86_64V4()) return Target::kAvx512;
  if (HasX86_64V3()) return Target::kAvx2;
  return Target::kBaseline;
}

}  // namespace quillet
