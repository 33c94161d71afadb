// Eight binary64 lanes on AVX-512 (F + DQ + VL). Include only from a
// translation unit compiled for that target.
#ifndef QUILLET_LANES_AVX512_H_
#define QUILLET_LANES_AVX512_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "exp_log_tables.h"
#include "lanes_scalar.h"

#if !defined(__AVX512F__) || !defined(__AVX512DQ__)
#error "lanes_avx512.h needs a translation unit compiled with AVX-512 F and DQ"
#endif

namespace quillet {
namespace QUILLET_TARGET_NS {

struct Avx512Lanes {
  static constexpr std::size_t kLanes = 8;
  using V = __m512d;
  using I = __m512i;

  static constexpr const char* kName = "avx512";
  static constexpr const char* kLibmName = "avx512+libm";

  static V Set(double v) { return _mm512_set1_pd(v); }
  static V Zero() { return _mm512_setzero_pd(); }
  static V LoadU(const double* p) { return _mm512_loadu_pd(p); }
  static __mmask8 FirstN(std::size_t count) {
    return static_cast<__mmask8>((1u << count) - 1u);
  }
  // Masked-off elements are neither read nor able to fault.
  static V LoadN(const double* p, std::size_t count) {
    return _mm512_maskz_loadu_pd(FirstN(count), p);
  }
  static void StoreU(double* p, V v) { _mm512_storeu_pd(p, v); }
  static void StoreN(double* p, V v, std::size_t count) {
    _mm512_mask_storeu_pd(p, FirstN(count), v);
  }
  // In-place 8x8 transpose in three rounds of eight shuffles.
  static void Transpose(V* m) {
    V t[8];
    for (int k = 0; k < 4; ++k) {
      t[2 * k] = _mm512_unpacklo_pd(m[2 * k], m[2 * k + 1]);
      t[2 * k + 1] = _mm512_unpackhi_pd(m[2 * k], m[2 * k + 1]);
    }
    // t[0]: (m0[0] m1[0] | m0[2] m1[2] | m0[4] m1[4] | m0[6] m1[6]), t[1] the odd
    // columns; likewise t[2..3] for rows 2-3 and so on.
    V u[8];
    for (int k = 0; k < 2; ++k) {
      for (int h = 0; h < 2; ++h) {
        const V a = t[4 * k + h];
        const V b = t[4 * k + 2 + h];
        u[4 * k + 2 * h] = _mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        u[4 * k + 2 * h + 1] = _mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      }
    }
    // u[0]: columns 0 and 4 of rows 0-3, u[1]: columns 2 and 6, u[2]: 1 and 5,
    // u[3]: 3 and 7; u[4..7] the same for rows 4-7.
    static constexpr int kColumnOf[4] = {0, 2, 1, 3};
    for (int k = 0; k < 4; ++k) {
      m[kColumnOf[k]] = _mm512_shuffle_f64x2(u[k], u[k + 4], _MM_SHUFFLE(2, 0, 2, 0));
      m[kColumnOf[k] + 4] = _mm512_shuffle_f64x2(u[k], u[k + 4], _MM_SHUFFLE(3, 1, 3, 1));
    }
  }

  static V Abs(V a) { return _mm512_abs_pd(a); }
  static V Add(V a, V b) { return _mm512_add_pd(a, b); }
  static V Sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V Mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V Div(V a, V b) { return _mm512_div_pd(a, b); }
  static V MulAdd(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V MulSub(V a, V b, V c) { return _mm512_fmsub_pd(a, b, c); }
  static V NegMulAdd(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }

  static V ZeroIfEqual(V v, double value, V x) {
    return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(v, Set(value), _CMP_NEQ_UQ), x);
  }

  static unsigned InRange(V v, double lo, double hi) {
    const __mmask8 ge = _mm512_cmp_pd_mask(v, Set(lo), _CMP_GE_OQ);
    return _mm512_mask_cmp_pd_mask(ge, v, Set(hi), _CMP_LE_OQ);
  }

  static I BitsOf(V v) { return _mm512_castpd_si512(v); }
  static V FromBits(I u) { return _mm512_castsi512_pd(u); }
  static I SetI(std::uint64_t u) { return _mm512_set1_epi64(static_cast<long long>(u)); }
  static I AddI(I a, I b) { return _mm512_add_epi64(a, b); }
  static I SubI(I a, I b) { return _mm512_sub_epi64(a, b); }
  static I AndI(I a, I b) { return _mm512_and_si512(a, b); }
  template <int kShift>
  static I ShlI(I a) {
    return _mm512_slli_epi64(a, kShift);
  }
  template <int kShift>
  static I ShrI(I a) {
    return _mm512_srli_epi64(a, kShift);
  }
  static V Top12AsDouble(I u) { return _mm512_cvtepi64_pd(_mm512_srai_epi64(u, 52)); }

  // A 16-entry table fits in two registers; vpermt2pd reads it by the low four
  // bits of each index in one instruction.
  static V Lookup16(const double* table, I idx) {
    return _mm512_permutex2var_pd(_mm512_load_pd(table), idx, _mm512_load_pd(table + 8));
  }
  static void LookupExp(I idx, V* tail, I* bits) {
    *tail = Lookup16(tables::kExpTail, idx);
    *bits = _mm512_permutex2var_epi64(
        _mm512_load_si512(tables::kExpBits), idx, _mm512_load_si512(tables::kExpBits + 8));
  }
  static void LookupLog(I idx, V* invc, V* logc_hi, V* logc_lo) {
    *invc = Lookup16(tables::kLogInvC, idx);
    *logc_hi = Lookup16(tables::kLogCHi, idx);
    *logc_lo = Lookup16(tables::kLogCLo, idx);
  }
};

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_LANES_AVX512_H_
