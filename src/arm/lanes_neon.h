// Two binary64 lanes on AArch64's Advanced SIMD (NEON). Every AArch64 CPU
// has it; include only from AArch64 translation units.
//
// The fused operations are FMLA and FMLS, each rounded once like the x86
// targets' FMA instructions, so that every lane computes exactly what the
// other lane types compute. NEON has no masked loads or stores: partial
// vectors are read and written one element at a time.
#ifndef QUILLET_ARM_LANES_NEON_H_
#define QUILLET_ARM_LANES_NEON_H_

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "exp_log_tables.h"
#include "lanes_scalar.h"

#if !defined(__aarch64__) || !defined(__ARM_NEON)
#error "lanes_neon.h needs an AArch64 translation unit with Advanced SIMD"
#endif

namespace quillet {
namespace QUILLET_TARGET_NS {

struct NeonLanes {
  static constexpr std::size_t kLanes = 2;
  using V = float64x2_t;
  using I = uint64x2_t;

  static constexpr const char* kName = "neon";
  static constexpr const char* kLibmName = "neon+libm";

  static V Set(double v) { return vdupq_n_f64(v); }
  static V Zero() { return vdupq_n_f64(0.0); }
  static V LoadU(const double* p) { return vld1q_f64(p); }
  // count is 1 or 2; with 1, p[1] is not read.
  static V LoadN(const double* p, std::size_t count) {
    if (count >= kLanes) return vld1q_f64(p);
    return vsetq_lane_f64(*p, Zero(), 0);
  }
  static void StoreU(double* p, V v) { vst1q_f64(p, v); }
  static void StoreN(double* p, V v, std::size_t count) {
    if (count >= kLanes) {
      vst1q_f64(p, v);
    } else {
      vst1q_lane_f64(p, v, 0);
    }
  }
  // In-place 2x2 transpose.
  static void Transpose(V* m) {
    const V lo = vzip1q_f64(m[0], m[1]);
    m[1] = vzip2q_f64(m[0], m[1]);
    m[0] = lo;
  }

  static V Abs(V a) { return vabsq_f64(a); }
  static V Add(V a, V b) { return vaddq_f64(a, b); }
  static V Sub(V a, V b) { return vsubq_f64(a, b); }
  static V Mul(V a, V b) { return vmulq_f64(a, b); }
  static V Div(V a, V b) { return vdivq_f64(a, b); }
  // vfmaq_f64(c, a, b) = c + a*b and vfmsq_f64(c, a, b) = c - a*b, rounded
  // once. a*b - c is a*b + (-c): negating c is exact, and the sum is then
  // the one x86's vfmsub rounds, signed zeros included (-(c - a*b) would
  // turn an exact +0 into -0).
  static V MulAdd(V a, V b, V c) { return vfmaq_f64(c, a, b); }
  static V MulSub(V a, V b, V c) { return vfmaq_f64(vnegq_f64(c), a, b); }
  static V NegMulAdd(V a, V b, V c) { return vfmsq_f64(c, a, b); }

  static V ZeroIfEqual(V v, double value, V x) {
    return vreinterpretq_f64_u64(
        vbicq_u64(vreinterpretq_u64_f64(x), vceqq_f64(v, Set(value))));
  }

  static unsigned InRange(V v, double lo, double hi) {
    const uint64x2_t in = vandq_u64(vcgeq_f64(v, Set(lo)), vcleq_f64(v, Set(hi)));
    return static_cast<unsigned>((vgetq_lane_u64(in, 0) & 1u) | (vgetq_lane_u64(in, 1) & 2u));
  }

  static I BitsOf(V v) { return vreinterpretq_u64_f64(v); }
  static V FromBits(I u) { return vreinterpretq_f64_u64(u); }
  static I SetI(std::uint64_t u) { return vdupq_n_u64(u); }
  static I AddI(I a, I b) { return vaddq_u64(a, b); }
  static I SubI(I a, I b) { return vsubq_u64(a, b); }
  static I AndI(I a, I b) { return vandq_u64(a, b); }
  template <int kShift>
  static I ShlI(I a) {
    return vshlq_n_u64(a, kShift);
  }
  template <int kShift>
  static I ShrI(I a) {
    return vshrq_n_u64(a, kShift);
  }
  // An arithmetic shift and an exact int64 -> double conversion.
  static V Top12AsDouble(I u) {
    return vcvtq_f64_s64(vshrq_n_s64(vreinterpretq_s64_u64(u), 52));
  }

  // Two lanes: one table row per lane, read whole and interleaved.
  static void LookupExp(I idx, V* tail, I* bits) {
    const I k = vandq_u64(idx, SetI(15));
    const V r0 = vld1q_f64(tables::kExpRows[vgetq_lane_u64(k, 0)]);
    const V r1 = vld1q_f64(tables::kExpRows[vgetq_lane_u64(k, 1)]);
    *tail = vzip1q_f64(r0, r1);
    *bits = BitsOf(vzip2q_f64(r0, r1));
  }
  static void LookupLog(I idx, V* invc, V* logc_hi, V* logc_lo) {
    const I k = vandq_u64(idx, SetI(15));
    const double* row0 = tables::kLogRows[vgetq_lane_u64(k, 0)];
    const double* row1 = tables::kLogRows[vgetq_lane_u64(k, 1)];
    const V a = vld1q_f64(row0);
    const V b = vld1q_f64(row1);
    *invc = vzip1q_f64(a, b);
    *logc_hi = vzip2q_f64(a, b);
    *logc_lo = vzip1q_f64(vld1q_f64(row0 + 2), vld1q_f64(row1 + 2));
  }
};

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_ARM_LANES_NEON_H_
