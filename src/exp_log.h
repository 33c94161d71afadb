// exp and log for the deviance kernel.
//
// Both are written once over a lane type (lanes_*.h) from exact operations
// only: +, -, *, fused multiply-add, integer bit manipulation and table reads.
// The same input therefore gives the same bits on every lane width, and the
// scalar versions below (which add the special cases) agree bit for bit with
// the vector cores wherever the cores are used.
//
// Error budget, relative to the result unless in ulps (binary64 ulps of the
// exact value). Each figure is checked: the worst errors and shares of
// correctly rounded results by the accuracy rows of tests/exp_log_test.cc,
// over intervals of inputs against binary128 and long double references on
// every target; the polynomial errors by tools/gen_exp_log_tables.py, which
// measures them at 200 bits with the committed binary64 coefficients and
// writes them above each polynomial in exp_log_tables.h (a test regenerates
// that file and compares it byte for byte).
//   exp: worst error below 0.6 ulp over the whole domain, subnormal results
//        included; at least 99.3% of results correctly rounded. The
//        polynomial for expm1(r), |r| <= ln2/32: 2^-59.4. The reduction
//        (under 2^-58), the table's 2^(i/16) held in two parts (2^-106) and
//        the roundings inside tmp (each under 2^-59) all come before one
//        final rounding (0.5 ulp).
//   log: worst error below 0.6 ulp over the whole domain, the largest near 1
//        outside the table entry that holds 1; at least 99.95% of results on
//        (0, 1] correctly rounded, 99.4% near 1. The polynomial for
//        log1p(r), |r| <= 0x1.e8p-6: 2^-59.3. k ln2 + log(c) is exact in
//        its high part and the sums around it compensated, so again the one
//        large error is the final rounding (0.5 ulp).
// Special values are those of the C library: exp(NaN) and log(NaN) are NaN,
// exp overflows to +inf above 709.782712893384, exp(-inf) = +0, exp underflows
// through the subnormals to +0 below about -745.13, log(+-0) = -inf,
// log(x < 0) = NaN and log(+inf) = +inf.
#ifndef QUILLET_EXP_LOG_H_
#define QUILLET_EXP_LOG_H_

#include <cstdint>
#include <limits>

#include "exact_fma.h"
#include "exp_log_tables.h"
#include "lanes_scalar.h"

namespace quillet {
namespace QUILLET_TARGET_NS {

// Inputs for which the vector cores are valid: ExpCore for |t| <= kExpCoreMax,
// LogCore for positive normal finite q.
constexpr double kExpCoreMax = 708.0;

// exp(t) = 2^(k/16) * (1 + tmp), returned as the scale 2^(k/16) (bits of the
// table entry, exponent included; may wrap for |t| > 708) and tmp.
//
// k = round(t * 16/ln2) and r = t - k*ln2/16 with |r| <= ln2/32. The first fma
// of the reduction is exact and the second errs by under 2^-58 absolute, far
// below what matters. tmp = tail + expm1(r) collects everything but the
// leading 1, so that the result is formed with one final rounding.
template <class L>
inline void ExpParts(typename L::V t, typename L::V* tmp, typename L::I* sbits) {
  using V = typename L::V;
  using I = typename L::I;
  constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer
  const V z = L::Mul(t, L::Set(tables::kExpInvLn2N));
  V kd = L::Add(z, L::Set(kShift));
  const I ki = L::BitsOf(kd);  // k in the low bits
  kd = L::Sub(kd, L::Set(kShift));
  V r = L::MulAdd(kd, L::Set(tables::kExpNegLn2NHi), t);
  r = L::MulAdd(kd, L::Set(tables::kExpNegLn2NLo), r);

  V tail;
  I tbits;
  L::LookupExp(ki, &tail, &tbits);
  *sbits = L::AddI(tbits, L::template ShlI<48>(ki));

  // expm1(r) = r + r^2 (C2 + C3 r + r^2 (C4 + C5 r + r^2 (C6 + C7 r))).
  const V r2 = L::Mul(r, r);
  const V p23 = L::MulAdd(r, L::Set(tables::kExpC3), L::Set(tables::kExpC2));
  const V p45 = L::MulAdd(r, L::Set(tables::kExpC5), L::Set(tables::kExpC4));
  const V p67 = L::MulAdd(r, L::Set(tables::kExpC7), L::Set(tables::kExpC6));
  const V p47 = L::MulAdd(r2, p67, p45);
  const V p27 = L::MulAdd(r2, p47, p23);
  *tmp = L::MulAdd(r2, p27, L::Add(tail, r));
}

// exp(t) for |t| <= kExpCoreMax (the scale then stays a normal number).
template <class L>
inline typename L::V ExpCore(typename L::V t) {
  typename L::V tmp;
  typename L::I sbits;
  ExpParts<L>(t, &tmp, &sbits);
  const typename L::V scale = L::FromBits(sbits);
  return L::MulAdd(scale, tmp, scale);
}

// log(q) for positive normal finite q (kSubnormal: q was scaled by 2^52 first).
//
// q = 2^k z with z in [0.698, 1.396), split into 16 sub-intervals by the top
// bits of z. With invc from the table and c = 1/invc exactly,
//   log(q) = k ln2 + log(c) + log1p(z*invc - 1).
// z*invc = P + Plo exactly (Plo by fma) and r = P - 1 is exact, so the reduced
// argument carries no rounding error: log1p(r + Plo) = log1p(r) + Plo (1 - r)
// to within 2^-63. k ln2 + log(c) is exact in its high part and the sum with r
// is compensated, so the only large error is the final rounding.
template <class L, bool kSubnormal = false>
inline typename L::V LogCore(typename L::V q) {
  using V = typename L::V;
  using I = typename L::I;
  const I ix = L::BitsOf(q);
  const I tmp = L::SubI(ix, L::SetI(tables::kLogOff));
  V kd = L::Top12AsDouble(tmp);
  if (kSubnormal) kd = L::Sub(kd, L::Set(52.0));
  const I iz = L::SubI(ix, L::AndI(tmp, L::SetI(0xfff0000000000000u)));
  const V z = L::FromBits(iz);

  V invc, logc_hi, logc_lo;
  L::LookupLog(L::template ShrI<48>(tmp), &invc, &logc_hi, &logc_lo);

  const V p = L::Mul(z, invc);
  const V plo = L::MulSub(z, invc, p);
  const V r = L::Sub(p, L::Set(1.0));

  const V w = L::MulAdd(kd, L::Set(tables::kLogLn2Hi), logc_hi);  // exact
  const V hi = L::Add(w, r);
  V lo = L::Add(L::Sub(w, hi), r);  // exact: |w| >= |r| or w = 0
  const V c1 = L::MulAdd(kd, L::Set(tables::kLogLn2Lo), logc_lo);
  const V c2 = L::NegMulAdd(plo, r, plo);
  lo = L::Add(lo, L::Add(c1, c2));

  // log1p(r) - r = r^2 (C2 + C3 r + ... + C11 r^9), by Estrin's scheme.
  const V r2 = L::Mul(r, r);
  const V r4 = L::Mul(r2, r2);
  const V r8 = L::Mul(r4, r4);
  const V a0 = L::MulAdd(r, L::Set(tables::kLogC3), L::Set(tables::kLogC2));
  const V a1 = L::MulAdd(r, L::Set(tables::kLogC5), L::Set(tables::kLogC4));
  const V a2 = L::MulAdd(r, L::Set(tables::kLogC7), L::Set(tables::kLogC6));
  const V a3 = L::MulAdd(r, L::Set(tables::kLogC9), L::Set(tables::kLogC8));
  const V a4 = L::MulAdd(r, L::Set(tables::kLogC11), L::Set(tables::kLogC10));
  const V b0 = L::MulAdd(r2, a1, a0);
  const V b1 = L::MulAdd(r2, a3, a2);
  const V c = L::MulAdd(r4, b1, b0);
  const V poly = L::MulAdd(r8, a4, c);
  return L::Add(hi, L::MulAdd(r2, poly, lo));
}

#ifdef QUILLET_EMULATED_FMA
// Without FMA instructions the one-lane cores come from exp_log_nofma.h:
// the same bits from plain operations.
namespace nofma {
inline double ExpCoreUnfused(double t);
template <bool kSubnormal>
inline double LogCoreUnfused(double q);
inline void ExpPartsExact(double t, double* tmp, std::uint64_t* sbits);
}  // namespace nofma
template <>
inline void ExpParts<ScalarLanes>(double t, double* tmp, std::uint64_t* sbits) {
  nofma::ExpPartsExact(t, tmp, sbits);
}
template <>
inline double ExpCore<ScalarLanes>(double t) {
  return nofma::ExpCoreUnfused(t);
}
template <>
inline double LogCore<ScalarLanes, false>(double q) {
  return nofma::LogCoreUnfused<false>(q);
}
template <>
inline double LogCore<ScalarLanes, true>(double q) {
  return nofma::LogCoreUnfused<true>(q);
}
#endif

namespace detail {

// std::fma, or where that is the C library's slow software routine, its
// exact emulation (exact_fma.h; the operands here are within its range).
inline double FusedMulAdd(double a, double b, double c) {
#ifdef QUILLET_EMULATED_FMA
  return exact_fma::ExactFma(a, b, c);
#else
  return std::fma(a, b, c);
#endif
}

// exp for |t| > kExpCoreMax or NaN: overflow, the subnormal range and zero.
inline double ExpSpecial(double t) {
  if (t != t) return t + t;
  if (t > 1024.0) return std::numeric_limits<double>::infinity();
  if (t < -1024.0) return 0.0;
  double tmp;
  std::uint64_t sbits;
  ExpParts<ScalarLanes>(t, &tmp, &sbits);
  if (t > 0) {
    // The scale's exponent would overflow: build it 2^1009 smaller and let
    // the final product overflow to +inf exactly when the result does.
    const double scale = DoubleFromBits(sbits - (1009ull << 52));
    return 0x1p1009 * FusedMulAdd(scale, tmp, scale);
  }
  // Result below 2^-1022 * 2^0.1: work 2^1022 higher. A subnormal result must
  // be rounded once, onto its own coarser grid: adding 1.0 to y rounds at
  // exactly that grid, and the rounding error of y is carried along so that
  // nothing is rounded twice.
  const double scale = DoubleFromBits(sbits + (1022ull << 52));
  double y = FusedMulAdd(scale, tmp, scale);
  if (y < 1.0) {
    double lo = FusedMulAdd(scale, tmp, scale - y);
    const double hi = 1.0 + y;
    lo = ((1.0 - hi) + y) + lo;
    y = (hi + lo) - 1.0;
    if (y == 0.0) y = 0.0;  // +0, never -0
  }
  return y * 0x1p-1022;
}

// log for anything but a positive normal finite q.
inline double LogSpecial(double q) {
  const std::uint64_t ix = BitsOfDouble(q);
  if ((ix << 1) == 0) return -std::numeric_limits<double>::infinity();  // +-0
  if (ix == 0x7ff0000000000000u) return q;                               // +inf
  if ((ix << 1) > (0x7ffull << 53)) return q + q;                         // NaN
  if (ix >> 63) return std::numeric_limits<double>::quiet_NaN();         // < 0
  return LogCore<ScalarLanes, true>(q * 0x1p52);                          // subnormal
}

}  // namespace detail

// Scalar exp and log over the whole domain.
inline double Exp(double t) {
  if (t >= -kExpCoreMax && t <= kExpCoreMax) return ExpCore<ScalarLanes>(t);
  return detail::ExpSpecial(t);
}

inline double Log(double q) {
  const std::uint64_t ix = BitsOfDouble(q);
  // Positive normal finite numbers have bits in [2^52, 0x7ff << 52).
  if (ix - 0x0010000000000000u < 0x7fe0000000000000u) return LogCore<ScalarLanes>(q);
  return detail::LogSpecial(q);
}

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#ifdef QUILLET_EMULATED_FMA
#include "exp_log_nofma.h"
#endif

#endif  // QUILLET_EXP_LOG_H_
