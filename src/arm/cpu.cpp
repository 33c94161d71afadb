// The per-call CPU check on AArch64 Linux.
//
// NEON is always there: the AArch64 procedure-call standard passes doubles
// in the SIMD registers, and every AArch64 Linux system has Advanced SIMD.
// SVE is reported by the kernel in the auxiliary vector (HWCAP_SVE), which
// the C library keeps as it was handed over at process start; getauxval only
// reads it. Whether an SVE kernel fits depends on the current vector length,
// which a thread may change at any time (prctl PR_SVE_SET_VL), so it is read
// on every call, with CNTD: one instruction, no system call.
//
// The SVE kernels are compiled for exactly 256 and 512 bits. Every other
// length runs NEON, which gives the same bits:
//  - at 128 bits SVE has NEON's two lanes and the same arithmetic per lane
//    (FMLA, FDIV, the same loads), so an SVE kernel would differ only in its
//    predicated loads at the edges of the matrix and is not built;
//  - lengths with no kernel of their own (384, 768, 1024, 2048 bits) cannot
//    run code compiled for another length, whose all-true predicates would
//    then cover the wrong number of lanes.
#include <arm_sve.h>
#include <sys/auxv.h>

#include <cstdint>

#include "kernels.h"

#if !defined(__aarch64__)
#error "arm/cpu.cpp is the CPU check of AArch64 builds"
#endif

namespace quillet {
namespace {

bool HasSve() { return (getauxval(AT_HWCAP) & HWCAP_SVE) != 0; }

// The current SVE vector length in 64-bit lanes. Only where HasSve(): CNTD
// is undefined elsewhere.
__attribute__((target("+sve"), noinline)) std::uint64_t SveLanes() { return svcntd(); }

}  // namespace

bool TargetSupported(Target target) {
  switch (target) {
    case Target::kBaseline:
    case Target::kNeon:
      return true;
    case Target::kSve256:
      return HasSve() && SveLanes() == 4;
    case Target::kSve512:
      return HasSve() && SveLanes() == 8;
    default:  // the targets of another architecture
      break;
  }
  return false;
}

Target BestTarget() {
  if (HasSve()) {
    switch (SveLanes()) {
      case 8:
        return Target::kSve512;
      case 4:
        return Target::kSve256;
      default:
        break;
    }
  }
  return Target::kNeon;
}

}  // namespace quillet
