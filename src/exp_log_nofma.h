// ExpCore and LogCore for a target without FMA instructions (exp_log.h
// routes ScalarLanes there when the translation unit is compiled without
// them, lanes_sse2.h its two-lane registers). Same bits as the fused versions
// in exp_log.h, on every input of their domains, from plain operations
// (exact_fma.h), in up to three tries per argument:
//  1. ExpCoreUnfused / LogCoreUnfused: the operations whose product or
//     result is exact are computed without fusing (same value), the others
//     without fusing too, and one check at the end (AddNear) proves, from a
//     bound on how far the unfused values can be from the fused ones, that
//     the last rounding comes out as the fused one does. Most arguments stop
//     here.
//  2. exp only, ExpCoreChecked: every fused operation exact or checked on
//     its own (MulAddSmall; ties settled from the sign of the product's
//     error, MulAddSmallResolved), the higher polynomial terms unfused under
//     a bound (MulAddNear).
//  3. ExpCoreExact / LogCoreExact: the fused formulation itself, with every
//     fused operation emulated by ExactFma. Always right; also taken below
//     t = -600, where the checks of the first two do not hold.
//
// The domains are bounded, which is what makes this cheap: for |t| <= 708 and
// positive normal q every intermediate value lies between 2^-1000 and 2^15 in
// magnitude or is zero (tiny |t| is the exception, handled first), so none of
// the general cases of a fused multiply-add (overflow, underflow of a partial
// product, infinities, NaN) arises.
//
// Included at the end of exp_log.h, inside no namespace.
#ifndef QUILLET_EXP_LOG_NOFMA_H_
#define QUILLET_EXP_LOG_NOFMA_H_

#include <cmath>
#include <cstdint>

#include "exact_fma.h"
#include "exp_log_tables.h"
#include "lanes_scalar.h"

namespace quillet {
namespace QUILLET_TARGET_NS {
namespace nofma {

// hi + lo = v with hi of 53 - bits significant bits (Veltkamp), at compile
// time.
struct Split {
  double hi, lo;
};
constexpr Split SplitOff(double v, double factor) {
  const double t = v * factor;
  const double hi = t - (t - v);
  return {hi, v - hi};
}

// exp's reduction constant ln2/16 with its first part at 38 bits, so that
// kd times it is exact for |kd| < 2^15.
constexpr Split kNegLn2NHiSplit = SplitOff(tables::kExpNegLn2NHi, 32769.0);  // 2^15 + 1
static_assert(kNegLn2NHiSplit.hi + kNegLn2NHiSplit.lo == tables::kExpNegLn2NHi, "split");

// log's 1/c at 26 + 27 bits, for Dekker's product z * invc.
struct InvCSplits {
  Split v[16];
};
constexpr InvCSplits MakeInvCSplits() {
  InvCSplits s{};
  for (int i = 0; i < 16; ++i) s.v[i] = SplitOff(tables::kLogInvC[i], 134217729.0);  // 2^27 + 1
  return s;
}
constexpr InvCSplits kInvCSplits = MakeInvCSplits();

// The fused formulation with every fused operation emulated exactly: the
// path taken when a check fails. An operation whose product is small next to
// its addend (the polynomials' steps, most of all) takes MulAddSmallResolved,
// the others ExactFma.
struct ExactFmaLanes : ScalarLanes {
  static V MulAdd(V a, V b, V c) {
    if (8.0 * std::fabs(a * b) <= std::fabs(c) && std::fabs(c) >= 0x1p-900 &&
        std::fabs(a) < 0x1p995 && std::fabs(b) < 0x1p995 && std::fabs(a * b) >= 0x1p-960) {
      return exact_fma::MulAddSmallResolved(a, b, c);
    }
    // exp's last step multiplies a scale anywhere from 2^-1022 to 2^1022,
    // where the product's low part would underflow or the split overflow:
    // work 2^600 higher or lower. Scaling by a power of two is exact and
    // commutes with the rounding, since the result (exp(t), |t| <= 708) is a
    // normal number.
    if (a != 0.0 && std::fabs(a) < 0x1p-800) {
      return exact_fma::ExactFma(a * 0x1p600, b, c * 0x1p600) * 0x1p-600;
    }
    if (std::fabs(a) > 0x1p800) {
      return exact_fma::ExactFma(a * 0x1p-600, b, c * 0x1p-600) * 0x1p600;
    }
    return exact_fma::ExactFma(a, b, c);
  }
  static V MulSub(V a, V b, V c) { return MulAdd(a, b, -c); }
  static V NegMulAdd(V a, V b, V c) { return MulAdd(-a, b, c); }
};

// ExpParts with every fused operation emulated exactly, for exp's special
// arguments (|t| up to 1024: kd < 2^15, |r| >= 2^-112 unless t is tiny, all
// within ExactFma's range; tiny t never reaches this).
inline void ExpPartsExact(double t, double* tmp, std::uint64_t* sbits) {
  QUILLET_TARGET_NS::ExpParts<ExactFmaLanes>(t, tmp, sbits);
}

__attribute__((noinline, cold)) inline double ExpCoreExact(double t) {
  // For |t| < 2^-60 the fused formulation gives exactly 1: r = t,
  // tmp = RN(t + r^2 p) = t and RN(1 + t) = 1. Below that the operations'
  // operands would be too small for ExactFma.
  if (std::fabs(t) < 0x1p-60) return 1.0;
  return QUILLET_TARGET_NS::ExpCore<ExactFmaLanes>(t);
}

template <bool kSubnormal>
__attribute__((noinline, cold)) double LogCoreExact(double q) {
  return QUILLET_TARGET_NS::LogCore<ExactFmaLanes, kSubnormal>(q);
}

// Below this t, exp's scale (2^(k/16)) nears 2^-900, under which
// MulAddSmall's tie test no longer works.
constexpr double kExpFastMin = -600.0;

// r = fma(kd, NegLn2NLo, r1), exactly unless *bad is raised.
// r1 = fma(kd, NegLn2NHi, t) is exact (see ExpParts). t + kd * hi is exact
// too: kd * hi is (|kd| < 2^15, hi has 38 bits), and for k != 0 t and
// -kd * hi are within a factor 2 of each other (Sterbenz); then adding
// kd * lo (exact) gives the representable r1 itself. In the second step
// |kd * NegLn2NLo| < 2^-44.9, and for k != 0 |r1| is a multiple of 2^-57, so
// the product is small next to r1 unless r1 is 0 or within 2^-42 of it
// (checked; k = 0 has a zero product).
inline double ExpReduce(double t, std::uint64_t* ki, bool* bad) {
  constexpr double kShift = 0x1.8p52;
  const double z = t * tables::kExpInvLn2N;
  double kd = z + kShift;
  *ki = BitsOfDouble(kd);
  kd = kd - kShift;
  const double r1 = (t + kd * kNegLn2NHiSplit.hi) + kd * kNegLn2NHiSplit.lo;
  const double plo = kd * tables::kExpNegLn2NLo;
  *bad |= std::fabs(r1) < 8.0 * std::fabs(plo);
  return exact_fma::MulAddSmall(kd, tables::kExpNegLn2NLo, r1, bad);
}

// The bound MulAddNear gets for p27 = fma(r2, p47, p23): r2 <= (ln2/32)^2 <
// 2^-11.06 and the unfused p47 is within 0.17 ulp(1) of the fused one
// (|p47| < 0.042), so |r2 p47_fused - RN(r2 p47)| < 2^-66.3.
constexpr double kP27Bound = 0x1p-65;

// exp with every fused operation either exact or checked on its own: the
// path for the few arguments whose single check in ExpCoreUnfused fails.
__attribute__((noinline)) inline double ExpCoreChecked(double t) {
  using exact_fma::MulAddNear;
  bool bad = false;
  std::uint64_t ki;
  const double r = ExpReduce(t, &ki, &bad);
  double tail;
  std::uint64_t tbits;
  ScalarLanes::LookupExp(ki, &tail, &tbits);
  // |r| <= ln2/32 keeps every product below an eighth of its addend.
  const double r2 = r * r;
  const double p23 = exact_fma::MulAddSmallResolved(r, tables::kExpC3, tables::kExpC2);
  const double p45 = r * tables::kExpC5 + tables::kExpC4;
  const double p67 = r * tables::kExpC7 + tables::kExpC6;
  const double p47 = r2 * p67 + p45;
  const double p27 = MulAddNear(r2, p47, p23, kP27Bound, &bad);
  const double u = tail + r;
  // tmp = fma(r2, p27, u): |r2 p27| <= r^2/1.98 is small next to u = tail + r
  // unless r nearly cancels tail (checked).
  bad |= std::fabs(u) < 8.0 * std::fabs(r2 * p27);
  const double tmp = exact_fma::MulAddSmallResolved(r2, p27, u);
  // |tmp| < 0.022: the product is small next to scale. A tie is settled by
  // the sign of the error of m * tmp, where m is scale with its exponent
  // replaced by 1's (scale = 2^E m exactly, so the errors have one sign, and
  // m * tmp stays in Dekker's range while scale * tmp may not).
  if (__builtin_expect(bad || t < kExpFastMin, 0)) return ExpCoreExact(t);
  const double scale = DoubleFromBits(tbits + (ki << 48));
  const double m = DoubleFromBits(((tbits + (ki << 48)) & 0x800fffffffffffffu) | 0x3ff0000000000000u);
  const double ph = scale * tmp;
  const double s = scale + ph;
  const double e = (scale - s) + ph;
  if (__builtin_expect((s + e * exact_fma::kTiePush) != s, 0)) {
    const double next = s + 2.0 * e;
    double hi, lo;
    exact_fma::TwoProduct(m, tmp, &hi, &lo);
    if (next - s == 2.0 * e && lo != 0.0 && (lo > 0.0) == (e > 0.0)) return next;
  }
  return s;
}

inline double ExpCoreUnfused(double t) {
  bool bad = false;
  std::uint64_t ki;
  const double r = ExpReduce(t, &ki, &bad);
  double tail;
  std::uint64_t tbits;
  ScalarLanes::LookupExp(ki, &tail, &tbits);
  // The polynomial and tmp without fusing. From the same r, each unfused
  // step is within a few roundings of the fused one: p27 within 2.02 ulp(1),
  // and tmp within 2^-53 (2.01 |tmp| + 2.6 r^2).
  const double r2 = r * r;
  const double p23 = r * tables::kExpC3 + tables::kExpC2;
  const double p45 = r * tables::kExpC5 + tables::kExpC4;
  const double p67 = r * tables::kExpC7 + tables::kExpC6;
  const double p47 = r2 * p67 + p45;
  const double p27 = r2 * p47 + p23;
  const double tmp = r2 * p27 + (tail + r);
  const double scale = DoubleFromBits(tbits + (ki << 48));
  // The fused result is RN(scale + scale tmp_fused), and scale tmp_fused is
  // within scale 2^-53 (3.02 |tmp| + 2.6 r^2) of RN(scale tmp) (one more
  // rounding of the product).
  const double bound = scale * (std::fabs(tmp) * 0x1.a0p-52 + r2 * 0x1.60p-52);
  const double result = exact_fma::MulAddNear(scale, tmp, scale, bound, &bad);
  // Outside [-708, 708] (and for NaN) the callers replace the result.
  if (__builtin_expect(bad || t < kExpFastMin, 0) && std::fabs(t) <= 708.0) {
    return ExpCoreChecked(t);
  }
  return result;
}

// The bound on how far the unfused X = RN(RN(r2 poly) + lo) can be from the
// fused one (see LogCoreUnfused below): |r| < 0.0298 gives |poly| < 0.51 and the
// unfused Estrin evaluation within 4.1 ulp(1) of the fused one, X's own
// roundings add 1.6 ulp(1) r2: under 8 ulp(1) r2 in all. The low-order terms
// (log c's low part, kd * Ln2Lo, the product's error and their sums) are
// below 2^-37 |hi| (|hi| >= 0.02 whenever they are not zero), and the
// differences their unfused evaluation makes below 2^-83 |hi|.
constexpr double kLogPolyBound = 0x1p-50;
constexpr double kLogLowBound = 0x1p-80;

template <bool kSubnormal>
inline double LogCoreUnfused(double q) {
  const std::uint64_t ix = BitsOfDouble(q);
  const std::uint64_t tmp = ix - tables::kLogOff;
  double kd = static_cast<double>(static_cast<std::int64_t>(tmp) >> 52);
  if (kSubnormal) kd = kd - 52.0;
  const std::uint64_t iz = ix - (tmp & 0xfff0000000000000u);
  const double z = DoubleFromBits(iz);
  const std::size_t i = (tmp >> 48) & 15u;
  const double invc = tables::kLogInvC[i];
  const double logc_hi = tables::kLogCHi[i];
  const double logc_lo = tables::kLogCLo[i];

  // p + plo = z * invc exactly (Dekker's product; z and invc are near 1).
  const double p = z * invc;
  const double zs = z * 134217729.0;
  const double zh = zs - (zs - z);
  const double zl = z - zh;
  const Split ic = kInvCSplits.v[i];
  const double plo = (((zh * ic.hi - p) + zh * ic.lo) + zl * ic.hi) + zl * ic.lo;
  const double r = p - 1.0;

  // Exact: kd * Ln2Hi has at most 53 bits and the sum is exact (see LogCore).
  const double w = kd * tables::kLogLn2Hi + logc_hi;
  const double hi = w + r;
  double lo = (w - hi) + r;
  const double c1 = kd * tables::kLogLn2Lo + logc_lo;
  const double c2 = plo - plo * r;
  lo = lo + (c1 + c2);

  const double r2 = r * r;
  const double r4 = r2 * r2;
  const double r8 = r4 * r4;
  const double a0 = r * tables::kLogC3 + tables::kLogC2;
  const double a1 = r * tables::kLogC5 + tables::kLogC4;
  const double a2 = r * tables::kLogC7 + tables::kLogC6;
  const double a3 = r * tables::kLogC9 + tables::kLogC8;
  const double a4 = r * tables::kLogC11 + tables::kLogC10;
  const double b0 = r2 * a1 + a0;
  const double b1 = r2 * a3 + a2;
  const double c = r4 * b1 + b0;
  const double poly = r8 * a4 + c;
  const double x = r2 * poly + lo;

  // The fused result is RN(hi + X) with X within `bound` of x (|hi| >= |x|).
  const double bound = r2 * kLogPolyBound + std::fabs(hi) * kLogLowBound;
  bool bad = false;
  const double s = exact_fma::AddNear(hi, x, bound, &bad);
  // Only positive normal q (after the subnormal scaling) are in the domain;
  // the callers replace the other results.
  if (__builtin_expect(bad, 0) && ix - 0x0010000000000000u < 0x7fe0000000000000u) {
    return LogCoreExact<kSubnormal>(q);
  }
  return s;
}

}  // namespace nofma
}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_EXP_LOG_NOFMA_H_
