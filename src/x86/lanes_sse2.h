// Binary64 lanes on SSE2, which every x86-64 CPU has: the baseline target
// there. SSE2 has no fused multiply-add, so this header also gives
// ExpCore and LogCore for these lanes: the unfused evaluation of
// exp_log_nofma.h, two lanes per register, with the same single check per
// result; a lane whose check fails is recomputed by the one-lane code, which
// settles it exactly.
#ifndef QUILLET_LANES_SSE2_H_
#define QUILLET_LANES_SSE2_H_

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "exp_log.h"
#include "exp_log_tables.h"
#include "lanes_scalar.h"

#if !defined(__SSE2__) || !defined(QUILLET_EMULATED_FMA)
#error "lanes_sse2.h is for x86-64 translation units compiled without FMA"
#endif

namespace quillet {
namespace QUILLET_TARGET_NS {

// Four lanes in two SSE2 registers (the column kernels take one lane or at
// least four): lanes 0-1 in lo, 2-3 in hi.
struct Sse2Lanes {
  static constexpr std::size_t kLanes = 4;
  struct V {
    __m128d lo, hi;
  };

  static constexpr const char* kName = "baseline";
  static constexpr const char* kLibmName = "baseline+libm";

  static V Set(double v) { return {_mm_set1_pd(v), _mm_set1_pd(v)}; }
  static V Zero() { return {_mm_setzero_pd(), _mm_setzero_pd()}; }
  static V LoadU(const double* p) { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
  // Reads p[0 .. count - 1] only; the other lanes are 0.
  static V LoadN(const double* p, std::size_t count) {
    switch (count) {
      case 1:
        return {_mm_load_sd(p), _mm_setzero_pd()};
      case 2:
        return {_mm_loadu_pd(p), _mm_setzero_pd()};
      case 3:
        return {_mm_loadu_pd(p), _mm_load_sd(p + 2)};
      default:
        return LoadU(p);
    }
  }
  static void StoreU(double* p, V v) {
    _mm_storeu_pd(p, v.lo);
    _mm_storeu_pd(p + 2, v.hi);
  }
  static void StoreN(double* p, V v, std::size_t count) {
    switch (count) {
      case 1:
        _mm_store_sd(p, v.lo);
        break;
      case 2:
        _mm_storeu_pd(p, v.lo);
        break;
      case 3:
        _mm_storeu_pd(p, v.lo);
        _mm_store_sd(p + 2, v.hi);
        break;
      default:
        StoreU(p, v);
        break;
    }
  }
  // In-place 4x4 transpose: afterwards rows[r][c] holds what rows[c][r] held.
  static void Transpose(V* m) {
    const V r0 = {_mm_unpacklo_pd(m[0].lo, m[1].lo), _mm_unpacklo_pd(m[2].lo, m[3].lo)};
    const V r1 = {_mm_unpackhi_pd(m[0].lo, m[1].lo), _mm_unpackhi_pd(m[2].lo, m[3].lo)};
    const V r2 = {_mm_unpacklo_pd(m[0].hi, m[1].hi), _mm_unpacklo_pd(m[2].hi, m[3].hi)};
    const V r3 = {_mm_unpackhi_pd(m[0].hi, m[1].hi), _mm_unpackhi_pd(m[2].hi, m[3].hi)};
    m[0] = r0;
    m[1] = r1;
    m[2] = r2;
    m[3] = r3;
  }

  static V Abs(V a) {
    const __m128d sign = _mm_set1_pd(-0.0);
    return {_mm_andnot_pd(sign, a.lo), _mm_andnot_pd(sign, a.hi)};
  }
  static V Add(V a, V b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
  static V Sub(V a, V b) { return {_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
  static V Mul(V a, V b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
  static V Div(V a, V b) { return {_mm_div_pd(a.lo, b.lo), _mm_div_pd(a.hi, b.hi)}; }
  // No MulAdd: nothing may use an unfused stand-in by mistake.

  static V ZeroIfEqual(V v, double value, V x) {
    const __m128d c = _mm_set1_pd(value);
    return {_mm_andnot_pd(_mm_cmpeq_pd(v.lo, c), x.lo), _mm_andnot_pd(_mm_cmpeq_pd(v.hi, c), x.hi)};
  }

  static unsigned InRange(V v, double lo, double hi) {
    const __m128d l = _mm_set1_pd(lo), h = _mm_set1_pd(hi);
    const int m0 = _mm_movemask_pd(_mm_and_pd(_mm_cmpge_pd(v.lo, l), _mm_cmple_pd(v.lo, h)));
    const int m1 = _mm_movemask_pd(_mm_and_pd(_mm_cmpge_pd(v.hi, l), _mm_cmple_pd(v.hi, h)));
    return static_cast<unsigned>(m0 | (m1 << 2));
  }
};

namespace sse2 {

inline __m128d Set(double v) { return _mm_set1_pd(v); }
inline __m128d Mul(__m128d a, __m128d b) { return _mm_mul_pd(a, b); }
inline __m128d Add(__m128d a, __m128d b) { return _mm_add_pd(a, b); }
inline __m128d Sub(__m128d a, __m128d b) { return _mm_sub_pd(a, b); }
inline __m128d Abs(__m128d a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }

// exact_fma::AddNear on two lanes: RN(c + x), and in *bad all-ones lanes
// where a value within `bound` of c + x might round differently. With
// kTwoSided false the check on the side opposite e is left out, for callers
// whose bound is known to stay below a quarter of an ulp of the result.
template <bool kTwoSided>
inline __m128d AddNear(__m128d c, __m128d x, __m128d bound, __m128d* bad) {
  const __m128d outward = Set(1.0 + 0x1p-40);
  const __m128d s = Add(c, x);
  const __m128d e = Add(Sub(c, s), x);
  const __m128d push = _mm_or_pd(_mm_and_pd(e, Set(-0.0)), Mul(bound, outward));
  __m128d fail = _mm_cmpneq_pd(Add(s, Add(Mul(e, outward), push)), s);
  if (kTwoSided) fail = _mm_or_pd(fail, _mm_cmpneq_pd(Sub(s, push), s));
  *bad = _mm_or_pd(*bad, fail);
  return s;
}

// The two 64-bit lanes of an index vector.
inline void Indices(__m128i idx, std::size_t* i0, std::size_t* i1) {
  *i0 = static_cast<std::size_t>(_mm_cvtsi128_si64(idx));
  *i1 = static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(idx, idx)));
}

// log's table rows with 1/c split for Dekker's product: {invc, logc_hi,
// logc_lo, invc_hi, invc_lo, 0, 0, 0}, one cache line each.
struct LogRows {
  alignas(64) double v[16][8];
};
constexpr LogRows MakeLogRows() {
  LogRows rows{};
  for (int i = 0; i < 16; ++i) {
    rows.v[i][0] = tables::kLogInvC[i];
    rows.v[i][1] = tables::kLogCHi[i];
    rows.v[i][2] = tables::kLogCLo[i];
    rows.v[i][3] = nofma::kInvCSplits.v[i].hi;
    rows.v[i][4] = nofma::kInvCSplits.v[i].lo;
  }
  return rows;
}
alignas(64) constexpr LogRows kLogRows = MakeLogRows();

// nofma::ExpCoreUnfused, two lanes at a time, without its fallback: the
// lanes that need it are returned as mask bits.
inline __m128d Exp(__m128d t, int* redo) {
  const __m128d shift = Set(0x1.8p52);
  const __m128d z = Mul(t, Set(tables::kExpInvLn2N));
  __m128d kd = Add(z, shift);
  const __m128i ki = _mm_castpd_si128(kd);
  kd = Sub(kd, shift);
  // r exactly, as in nofma::ExpReduce.
  const __m128d r1 = Add(Add(t, Mul(kd, Set(nofma::kNegLn2NHiSplit.hi))),
                         Mul(kd, Set(nofma::kNegLn2NHiSplit.lo)));
  const __m128d ph = Mul(kd, Set(tables::kExpNegLn2NLo));
  const __m128d r = Add(r1, ph);
  const __m128d re = Add(Sub(r1, r), ph);
  __m128d bad = _mm_or_pd(_mm_cmpneq_pd(Add(r, Mul(re, Set(exact_fma::kTiePush))), r),
                          _mm_cmplt_pd(Abs(r1), Mul(Abs(ph), Set(8.0))));

  std::size_t i0, i1;
  Indices(_mm_and_si128(ki, _mm_set1_epi64x(15)), &i0, &i1);
  const __m128d row0 = _mm_load_pd(tables::kExpRows[i0]);
  const __m128d row1 = _mm_load_pd(tables::kExpRows[i1]);
  const __m128d tail = _mm_unpacklo_pd(row0, row1);
  const __m128i tbits = _mm_castpd_si128(_mm_unpackhi_pd(row0, row1));
  const __m128d scale = _mm_castsi128_pd(_mm_add_epi64(tbits, _mm_slli_epi64(ki, 48)));

  const __m128d r2 = Mul(r, r);
  const __m128d p23 = Add(Mul(r, Set(tables::kExpC3)), Set(tables::kExpC2));
  const __m128d p45 = Add(Mul(r, Set(tables::kExpC5)), Set(tables::kExpC4));
  const __m128d p67 = Add(Mul(r, Set(tables::kExpC7)), Set(tables::kExpC6));
  const __m128d p47 = Add(Mul(r2, p67), p45);
  const __m128d p27 = Add(Mul(r2, p47), p23);
  const __m128d tmp = Add(Mul(r2, p27), Add(tail, r));
  // The bound of ExpCoreUnfused (times AddNear's outward factor, which it
  // stays far from needing: scale 2^-56.8 at most, under a quarter ulp).
  const __m128d bound = Mul(scale, Add(Mul(Abs(tmp), Set(0x1.a0p-52)), Mul(r2, Set(0x1.60p-52))));
  __m128d result = AddNear<false>(scale, Mul(scale, tmp), bound, &bad);
  bad = _mm_or_pd(bad, _mm_cmplt_pd(t, Set(nofma::kExpFastMin)));
  // Outside [-708, 708] (and for NaN) the callers replace the result.
  *redo = _mm_movemask_pd(bad) & _mm_movemask_pd(_mm_cmple_pd(Abs(t), Set(708.0)));
  return result;
}

// nofma::LogCoreUnfused<false>, two lanes at a time, without its fallback.
inline __m128d Log(__m128d q, int* redo) {
  const __m128i ix = _mm_castpd_si128(q);
  const __m128i tmp = _mm_sub_epi64(ix, _mm_set1_epi64x(static_cast<long long>(tables::kLogOff)));
  // The top 12 bits as a double, as in Avx2Lanes::Top12AsDouble.
  const __m128i biased = _mm_xor_si128(_mm_srli_epi64(tmp, 52), _mm_set1_epi64x(0x800));
  const __m128d kd = Sub(_mm_castsi128_pd(_mm_or_si128(biased, _mm_set1_epi64x(0x4330000000000000))),
                         Set(4503599627372544.0));  // 2^52 + 2048
  const __m128i iz = _mm_sub_epi64(
      ix, _mm_and_si128(tmp, _mm_set1_epi64x(static_cast<long long>(0xfff0000000000000u))));
  const __m128d z = _mm_castsi128_pd(iz);
  std::size_t i0, i1;
  Indices(_mm_and_si128(_mm_srli_epi64(tmp, 48), _mm_set1_epi64x(15)), &i0, &i1);
  const double* a = kLogRows.v[i0];
  const double* b = kLogRows.v[i1];
  const __m128d a01 = _mm_load_pd(a), a23 = _mm_load_pd(a + 2), a45 = _mm_load_pd(a + 4);
  const __m128d b01 = _mm_load_pd(b), b23 = _mm_load_pd(b + 2), b45 = _mm_load_pd(b + 4);
  const __m128d invc = _mm_unpacklo_pd(a01, b01);
  const __m128d logc_hi = _mm_unpackhi_pd(a01, b01);
  const __m128d logc_lo = _mm_unpacklo_pd(a23, b23);
  const __m128d ih = _mm_unpackhi_pd(a23, b23);
  const __m128d il = _mm_unpacklo_pd(a45, b45);

  const __m128d p = Mul(z, invc);
  const __m128d zs = Mul(z, Set(134217729.0));
  const __m128d zh = Sub(zs, Sub(zs, z));
  const __m128d zl = Sub(z, zh);
  const __m128d plo = Add(Add(Add(Sub(Mul(zh, ih), p), Mul(zh, il)), Mul(zl, ih)), Mul(zl, il));
  const __m128d r = Sub(p, Set(1.0));

  const __m128d w = Add(Mul(kd, Set(tables::kLogLn2Hi)), logc_hi);
  const __m128d hi = Add(w, r);
  __m128d lo = Add(Sub(w, hi), r);
  const __m128d c1 = Add(Mul(kd, Set(tables::kLogLn2Lo)), logc_lo);
  const __m128d c2 = Sub(plo, Mul(plo, r));
  lo = Add(lo, Add(c1, c2));

  const __m128d r2 = Mul(r, r);
  const __m128d r4 = Mul(r2, r2);
  const __m128d r8 = Mul(r4, r4);
  const __m128d a0 = Add(Mul(r, Set(tables::kLogC3)), Set(tables::kLogC2));
  const __m128d a1 = Add(Mul(r, Set(tables::kLogC5)), Set(tables::kLogC4));
  const __m128d a2 = Add(Mul(r, Set(tables::kLogC7)), Set(tables::kLogC6));
  const __m128d a3 = Add(Mul(r, Set(tables::kLogC9)), Set(tables::kLogC8));
  const __m128d a4 = Add(Mul(r, Set(tables::kLogC11)), Set(tables::kLogC10));
  const __m128d b0 = Add(Mul(r2, a1), a0);
  const __m128d b1 = Add(Mul(r2, a3), a2);
  const __m128d c = Add(Mul(r4, b1), b0);
  const __m128d poly = Add(Mul(r8, a4), c);
  const __m128d x = Add(Mul(r2, poly), lo);

  const __m128d bound = Add(Mul(r2, Set(nofma::kLogPolyBound)), Mul(Abs(hi), Set(nofma::kLogLowBound)));
  __m128d bad = _mm_setzero_pd();
  __m128d result = AddNear<true>(hi, x, bound, &bad);
  const __m128d normal = _mm_and_pd(_mm_cmpge_pd(q, Set(0x1p-1022)),
                                    _mm_cmple_pd(q, Set(0x1.fffffffffffffp1023)));
  // Only positive normal q are in the domain; the callers replace the rest.
  *redo = _mm_movemask_pd(_mm_and_pd(bad, normal));
  return result;
}

}  // namespace sse2

// Four lanes: both halves, then the one-lane fallback for the lanes that
// need it (one branch per vector).
template <>
inline Sse2Lanes::V ExpCore<Sse2Lanes>(Sse2Lanes::V t) {
  int redo_lo, redo_hi;
  Sse2Lanes::V result = {sse2::Exp(t.lo, &redo_lo), sse2::Exp(t.hi, &redo_hi)};
  const int redo = redo_lo | (redo_hi << 2);
  if (__builtin_expect(redo != 0, 0)) {
    alignas(16) double tv[4], out[4];
    Sse2Lanes::StoreU(tv, t);
    Sse2Lanes::StoreU(out, result);
    for (int k = 0; k < 4; ++k) {
      if (redo & (1 << k)) out[k] = nofma::ExpCoreChecked(tv[k]);
    }
    result = Sse2Lanes::LoadU(out);
  }
  return result;
}

template <>
inline Sse2Lanes::V LogCore<Sse2Lanes, false>(Sse2Lanes::V q) {
  int redo_lo, redo_hi;
  Sse2Lanes::V result = {sse2::Log(q.lo, &redo_lo), sse2::Log(q.hi, &redo_hi)};
  const int redo = redo_lo | (redo_hi << 2);
  if (__builtin_expect(redo != 0, 0)) {
    alignas(16) double qv[4], out[4];
    Sse2Lanes::StoreU(qv, q);
    Sse2Lanes::StoreU(out, result);
    for (int k = 0; k < 4; ++k) {
      if (redo & (1 << k)) out[k] = nofma::LogCoreExact<false>(qv[k]);
    }
    result = Sse2Lanes::LoadU(out);
  }
  return result;
}

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_LANES_SSE2_H_
