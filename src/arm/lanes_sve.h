// SVE compiled for one vector length: __ARM_FEATURE_SVE_BITS / 64 binary64
// lanes (4 at 256 bits, 8 at 512). The kernels need a lane count known at
// compile time, so each length has its own translation unit, built with
// -msve-vector-bits=N, and runs only on a CPU whose current vector length
// is exactly N bits: the code assumes that an all-true predicate covers N
// bits and no more.
//
// The fused operations (FMAD, FNMSB, FMSB) each round once, like the x86
// targets' FMA instructions. Partial vectors are loaded and stored under a
// predicate of their first elements; inactive elements are neither read nor
// written.
#ifndef QUILLET_ARM_LANES_SVE_H_
#define QUILLET_ARM_LANES_SVE_H_

#include <arm_sve.h>

#include <cstddef>
#include <cstdint>

#include "exp_log_tables.h"
#include "lanes_scalar.h"

#if !defined(__ARM_FEATURE_SVE) || !defined(__ARM_FEATURE_SVE_BITS)
#error "lanes_sve.h needs a translation unit compiled with SVE and -msve-vector-bits"
#elif __ARM_FEATURE_SVE_BITS != 256 && __ARM_FEATURE_SVE_BITS != 512
#error "lanes_sve.h is built for vector lengths of 256 and 512 bits"
#endif

namespace quillet {
namespace QUILLET_TARGET_NS {

// Fixed-length views of the SVE types: ordinary sized types, so that the
// kernels can keep them in arrays and structs.
typedef svfloat64_t SveF64 __attribute__((arm_sve_vector_bits(__ARM_FEATURE_SVE_BITS)));
typedef svuint64_t SveU64 __attribute__((arm_sve_vector_bits(__ARM_FEATURE_SVE_BITS)));

struct SveLanes {
  static constexpr std::size_t kLanes = __ARM_FEATURE_SVE_BITS / 64;
  using V = SveF64;
  using I = SveU64;

  static constexpr const char* kName = kLanes == 4 ? "sve256" : "sve512";
  static constexpr const char* kLibmName = kLanes == 4 ? "sve256+libm" : "sve512+libm";

  static svbool_t All() { return svptrue_b64(); }
  static svbool_t FirstN(std::size_t count) {
    return svwhilelt_b64_u64(0, static_cast<std::uint64_t>(count));
  }

  static V Set(double v) { return svdup_n_f64(v); }
  static V Zero() { return svdup_n_f64(0.0); }
  static V LoadU(const double* p) { return svld1_f64(All(), p); }
  static V LoadN(const double* p, std::size_t count) { return svld1_f64(FirstN(count), p); }
  static void StoreU(double* p, V v) { svst1_f64(All(), p, v); }
  static void StoreN(double* p, V v, std::size_t count) { svst1_f64(FirstN(count), p, v); }
  // In-place kLanes x kLanes transpose: log2(kLanes) rounds of interleaving
  // row i with row i + kLanes/2 (a perfect shuffle of the rows each time).
  static void Transpose(V* m) {
    constexpr std::size_t kHalf = kLanes / 2;
    for (std::size_t round = 1; round < kLanes; round *= 2) {
      V t[kLanes];
      for (std::size_t i = 0; i < kHalf; ++i) {
        t[2 * i] = svzip1_f64(m[i], m[i + kHalf]);
        t[2 * i + 1] = svzip2_f64(m[i], m[i + kHalf]);
      }
      for (std::size_t i = 0; i < kLanes; ++i) m[i] = t[i];
    }
  }

  static V Abs(V a) { return svabs_f64_x(All(), a); }
  static V Add(V a, V b) { return svadd_f64_x(All(), a, b); }
  static V Sub(V a, V b) { return svsub_f64_x(All(), a, b); }
  static V Mul(V a, V b) { return svmul_f64_x(All(), a, b); }
  static V Div(V a, V b) { return svdiv_f64_x(All(), a, b); }
  // svmad: a*b + c; svnmsb: a*b + (-c); svmsb: (-a)*b + c; each rounded once.
  static V MulAdd(V a, V b, V c) { return svmad_f64_x(All(), a, b, c); }
  static V MulSub(V a, V b, V c) { return svnmsb_f64_x(All(), a, b, c); }
  static V NegMulAdd(V a, V b, V c) { return svmsb_f64_x(All(), a, b, c); }

  // Ordered equality: a NaN in v keeps x.
  static V ZeroIfEqual(V v, double value, V x) {
    return svsel_f64(svcmpeq_n_f64(All(), v, value), Zero(), x);
  }

  // The predicate as a bit mask: lane c contributes 1 << c, OR-ed across
  // the active lanes.
  static unsigned InRange(V v, double lo, double hi) {
    const svbool_t in = svcmple_n_f64(svcmpge_n_f64(All(), v, lo), v, hi);
    const svuint64_t lane_bit = svlsl_u64_x(All(), svdup_n_u64(1), svindex_u64(0, 1));
    return static_cast<unsigned>(svorv_u64(in, lane_bit));
  }

  static I BitsOf(V v) { return svreinterpret_u64_f64(v); }
  static V FromBits(I u) { return svreinterpret_f64_u64(u); }
  static I SetI(std::uint64_t u) { return svdup_n_u64(u); }
  static I AddI(I a, I b) { return svadd_u64_x(All(), a, b); }
  static I SubI(I a, I b) { return svsub_u64_x(All(), a, b); }
  static I AndI(I a, I b) { return svand_u64_x(All(), a, b); }
  template <int kShift>
  static I ShlI(I a) {
    return svlsl_n_u64_x(All(), a, kShift);
  }
  template <int kShift>
  static I ShrI(I a) {
    return svlsr_n_u64_x(All(), a, kShift);
  }
  // An arithmetic shift and an exact int64 -> double conversion.
  static V Top12AsDouble(I u) {
    return svcvt_f64_s64_x(All(), svasr_n_s64_x(All(), svreinterpret_s64_u64(u), 52));
  }

  // A 16-entry table by the low four bits of each index, in registers: TBL
  // over each kLanes-entry slice with the index rebased to that slice gives
  // zero for indices outside it (the rebased index wraps to a huge one), so
  // OR-ing the slices' results reads the table.
  static I Slice(const double* p) { return BitsOf(svld1_f64(All(), p)); }
  static I Slice(const std::uint64_t* p) { return svld1_u64(All(), p); }
  template <class T>
  static I Lookup16(const T* table, I idx) {
    const I k = AndI(idx, SetI(15));
    I out = svtbl_u64(Slice(table), k);
    for (std::size_t base = kLanes; base < 16; base += kLanes) {
      const I part = svtbl_u64(Slice(table + base), svsub_n_u64_x(All(), k, base));
      out = svorr_u64_x(All(), out, part);
    }
    return out;
  }
  static void LookupExp(I idx, V* tail, I* bits) {
    *tail = FromBits(Lookup16(tables::kExpTail, idx));
    *bits = Lookup16(tables::kExpBits, idx);
  }
  static void LookupLog(I idx, V* invc, V* logc_hi, V* logc_lo) {
    *invc = FromBits(Lookup16(tables::kLogInvC, idx));
    *logc_hi = FromBits(Lookup16(tables::kLogCHi, idx));
    *logc_lo = FromBits(Lookup16(tables::kLogCLo, idx));
  }
};

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_ARM_LANES_SVE_H_
