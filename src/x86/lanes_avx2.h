// Four binary64 lanes on AVX2 + FMA (x86-64-v3). Include only from a
// translation unit compiled for that target.
#ifndef QUILLET_LANES_AVX2_H_
#define QUILLET_LANES_AVX2_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "exp_log_tables.h"
#include "lanes_scalar.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "lanes_avx2.h needs a translation unit compiled with AVX2 and FMA"
#endif

namespace quillet {
namespace QUILLET_TARGET_NS {

struct Avx2Lanes {
  static constexpr std::size_t kLanes = 4;
  using V = __m256d;
  using I = __m256i;

  static constexpr const char* kName = "avx2";
  static constexpr const char* kLibmName = "avx2+libm";

  static V Set(double v) { return _mm256_set1_pd(v); }
  static V Zero() { return _mm256_setzero_pd(); }
  static V LoadU(const double* p) { return _mm256_loadu_pd(p); }
  // vmaskmovpd does not fault on masked-off elements, so this never touches
  // memory past p[count - 1].
  static __m256i FirstN(std::size_t count) {
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)), lane);
  }
  static V LoadN(const double* p, std::size_t count) {
    return _mm256_maskload_pd(p, FirstN(count));
  }
  static void StoreU(double* p, V v) { _mm256_storeu_pd(p, v); }
  static void StoreN(double* p, V v, std::size_t count) {
    _mm256_maskstore_pd(p, FirstN(count), v);
  }
  // In-place 4x4 transpose: afterwards rows[r][c] holds what rows[c][r] held.
  static void Transpose(V* m) {
    const V t0 = _mm256_unpacklo_pd(m[0], m[1]);
    const V t1 = _mm256_unpackhi_pd(m[0], m[1]);
    const V t2 = _mm256_unpacklo_pd(m[2], m[3]);
    const V t3 = _mm256_unpackhi_pd(m[2], m[3]);
    m[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    m[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    m[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    m[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }

  static V Abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
  static V Add(V a, V b) { return _mm256_add_pd(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V Div(V a, V b) { return _mm256_div_pd(a, b); }
  static V MulAdd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static V MulSub(V a, V b, V c) { return _mm256_fmsub_pd(a, b, c); }
  static V NegMulAdd(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }

  static V ZeroIfEqual(V v, double value, V x) {
    return _mm256_andnot_pd(_mm256_cmp_pd(v, Set(value), _CMP_EQ_OQ), x);
  }

  static unsigned InRange(V v, double lo, double hi) {
    const V ge = _mm256_cmp_pd(v, Set(lo), _CMP_GE_OQ);
    const V le = _mm256_cmp_pd(v, Set(hi), _CMP_LE_OQ);
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_and_pd(ge, le)));
  }

  static I BitsOf(V v) { return _mm256_castpd_si256(v); }
  static V FromBits(I u) { return _mm256_castsi256_pd(u); }
  static I SetI(std::uint64_t u) { return _mm256_set1_epi64x(static_cast<long long>(u)); }
  static I AddI(I a, I b) { return _mm256_add_epi64(a, b); }
  static I SubI(I a, I b) { return _mm256_sub_epi64(a, b); }
  static I AndI(I a, I b) { return _mm256_and_si256(a, b); }
  template <int kShift>
  static I ShlI(I a) {
    return _mm256_slli_epi64(a, kShift);
  }
  template <int kShift>
  static I ShrI(I a) {
    return _mm256_srli_epi64(a, kShift);
  }
  // AVX2 has neither a 64-bit arithmetic shift nor an int64 -> double
  // conversion. The top 12 bits, offset by 2048, form a small non-negative
  // integer that is placed in the mantissa of 2^52 and the offset removed: an
  // exact conversion.
  static V Top12AsDouble(I u) {
    const I biased = _mm256_xor_si256(_mm256_srli_epi64(u, 52), SetI(0x800));
    const V d = FromBits(_mm256_or_si256(biased, SetI(0x4330000000000000u)));
    return Sub(d, Set(4503599627372544.0));  // 2^52 + 2048
  }

  // Table rows are read whole, one plain load per lane from indices spilled to
  // memory, rather than gathered: a gather fetches one double per lane, so
  // the two values of an exp row and the three of a log row would take a
  // gather each, and an AVX2 gather is itself carried out as one load per
  // lane. Rows are 16 bytes for exp and 32 bytes for log.
  static void LookupExp(I idx, V* tail, I* bits) {
    alignas(32) std::uint64_t k[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(k), _mm256_and_si256(idx, SetI(15)));
    const __m128d r0 = _mm_load_pd(tables::kExpRows[k[0]]);
    const __m128d r1 = _mm_load_pd(tables::kExpRows[k[1]]);
    const __m128d r2 = _mm_load_pd(tables::kExpRows[k[2]]);
    const __m128d r3 = _mm_load_pd(tables::kExpRows[k[3]]);
    const V a = _mm256_insertf128_pd(_mm256_castpd128_pd256(r0), r2, 1);
    const V b = _mm256_insertf128_pd(_mm256_castpd128_pd256(r1), r3, 1);
    *tail = _mm256_unpacklo_pd(a, b);
    *bits = BitsOf(_mm256_unpackhi_pd(a, b));
  }
  static void LookupLog(I idx, V* invc, V* logc_hi, V* logc_lo) {
    alignas(32) std::uint64_t k[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(k), _mm256_and_si256(idx, SetI(15)));
    V m[4] = {_mm256_load_pd(tables::kLogRows[k[0]]), _mm256_load_pd(tables::kLogRows[k[1]]),
              _mm256_load_pd(tables::kLogRows[k[2]]), _mm256_load_pd(tables::kLogRows[k[3]])};
    Transpose(m);
    *invc = m[0];
    *logc_hi = m[1];
    *logc_lo = m[2];
  }
};

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_LANES_AVX2_H_
