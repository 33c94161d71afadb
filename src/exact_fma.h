// Fused multiply-add without an FMA instruction, from error-free
// transformations in plain binary64 arithmetic (round to nearest, no
// contraction: every file is built with -ffp-contract=off and never with
// x87 arithmetic). For the baseline target, whose instruction set has no
// FMA; the C library's fma() is correct there but far too slow for the
// deviance kernel.
//
// Two kinds of helpers:
//  - ExactFma(a, b, c): RN(a*b + c) for operands of moderate size (see its
//    comment). The slow, always-right path.
//  - MulAddSmall, AddNear, MulAddNear: RN(a*b + c) (or RN(c + x)) when the
//    product is known to be small next to |c|, possibly known only to within
//    a bound, in a few plain operations, plus a flag that is raised in the
//    rare cases where those operations cannot prove they rounded as the
//    fused operation does. A caller that sees the flag redoes its whole
//    computation more carefully, in the end with ExactFma.
//    MulAddSmallResolved settles its own rare cases instead.
#ifndef QUILLET_EXACT_FMA_H_
#define QUILLET_EXACT_FMA_H_

#include <cmath>
#include <cstdint>

#include "lanes_scalar.h"

// In the target's namespace, like everything compiled with a target's flags:
// an inline function emitted by two targets must not be merged into one.
namespace quillet {
namespace QUILLET_TARGET_NS {
namespace exact_fma {

// hi + lo = a + b exactly, hi = RN(a + b) (Knuth; no condition on a, b
// other than no overflow).
inline void TwoSum(double a, double b, double* hi, double* lo) {
  const double s = a + b;
  const double bb = s - a;
  *lo = (a - (s - bb)) + (b - bb);
  *hi = s;
}

// hi + lo = a * b exactly, hi = RN(a * b) (Veltkamp's split and Dekker's
// product). Exact when |a|, |b| < 2^995 and the product's low part does not
// underflow: |a * b| >= 2^-969, or a * b = 0.
inline void TwoProduct(double a, double b, double* hi, double* lo) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  const double p = a * b;
  const double ta = kSplit * a;
  const double ah = ta - (ta - a);
  const double al = a - ah;
  const double tb = kSplit * b;
  const double bh = tb - (tb - b);
  const double bl = b - bh;
  *lo = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
  *hi = p;
}

// RN(a * b + c), correctly rounded (Boldo and Melquiond's emulation: the
// product and the sum are split exactly, the two low parts are added with
// rounding to odd, which keeps a sticky bit, and only the last addition
// rounds to nearest). Valid when every operand is finite with magnitude below
// 2^995 and each of a * b and c is either zero or at least 2^-969 in
// magnitude, so that no part of the split underflows or overflows.
inline double ExactFma(double a, double b, double c) {
  double uh, ul, th, tl, v, ve;
  TwoProduct(a, b, &uh, &ul);
  TwoSum(c, uh, &th, &tl);
  TwoSum(tl, ul, &v, &ve);
  // Round to odd: an inexact v with an even last bit moves one step toward
  // the exact value (away from zero when ve has v's sign), onto the odd
  // neighbour. (v is not zero when inexact.) Without branches: whether to
  // move is as good as random.
  const std::uint64_t vb = BitsOfDouble(v);
  const std::uint64_t move = static_cast<std::uint64_t>(ve != 0.0) & ~vb & 1u;
  const std::uint64_t away = ((BitsOfDouble(ve) ^ vb) >> 63) ^ 1u;
  v = DoubleFromBits(vb + move * (2u * away) - move);
  // An exact zero sum keeps the sign rules of th, which is RN(c + RN(a*b)):
  // a zero v must not turn th = -0 into +0.
  return v == 0.0 ? th : th + v;
}

// A push just beyond the midpoint, for the tie test below: 1 + 2^-20.
constexpr double kTiePush = 1.0 + 0x1p-20;

// RN(a * b + c) when 8 |RN(a*b)| <= |c| and |c| >= 2^-1000 (or the product is
// zero). Raises *bad if the result cannot be vouched for.
//
// With ph = RN(a*b), s = RN(c + ph) and e = c + ph - s (exact: |c| >= |ph|),
// the exact value is s + e + pl, where pl = a*b - ph and |pl| <= ulp(ph)/2.
// Since |ph| <= |c|/8, ulp(ph) <= ulp(s)/4: c, ph and s are multiples of
// ulp(ph), and so are e and the distance h from s to the next rounding
// midpoint on e's side (ulp(s)/2, or ulp(s)/4 below a power of two). If
// |e| < h, then |e| <= h - ulp(ph) and |e + pl| < h: the fused result is s.
// If |e| = h (c + ph was a tie), pl decides, and only then can s be wrong:
// then e * kTiePush lies beyond the midpoint and s + e * kTiePush rounds
// away from s, which raises the flag. (e * kTiePush is exact for a tie: e is
// a power of two. A flag without a tie only costs time.)
inline double MulAddSmall(double a, double b, double c, bool* bad) {
  const double ph = a * b;
  const double s = c + ph;
  const double e = (c - s) + ph;
  *bad |= (s + e * kTiePush) != s;
  return s;
}

// MulAddSmall that settles a tie itself from the sign of the product's
// rounding error (Dekker's product of a and b, which therefore must be within
// TwoProduct's range), so that it never needs a fallback. In a tie, s + 2e is
// the neighbour on e's side and (s + 2e) - s = 2e exactly; a flagged non-tie
// (|e| just below the half-gap) gives the whole gap instead.
inline double MulAddSmallResolved(double a, double b, double c) {
  bool bad = false;
  const double ph = a * b;
  const double s = c + ph;
  const double e = (c - s) + ph;
  bad = (s + e * kTiePush) != s;
  if (__builtin_expect(bad, 0)) {
    const double next = s + 2.0 * e;
    double hi, lo;
    TwoProduct(a, b, &hi, &lo);
    if (next - s == 2.0 * e && lo != 0.0 && (lo > 0.0) == (e > 0.0)) return next;
  }
  return s;
}

// RN(c + X) where only a nearby x is known: |X - x| <= bound (bound >= 0,
// either 0 or at least 2^-1000), |x| <= |c|. Returns RN(c + x) and raises
// *bad unless every value within `bound` of c + x rounds to it.
//
// s = RN(c + x) and e = c + x - s (exact: |c| >= |x|), so the exact value
// lies within `bound` of s + e. The test pushes e outward by a little more
// than `bound` (and by |e| 2^-40, so that the roundings of the pushed value
// cannot pull it back inside) and checks that s + pushed e still rounds to
// s, and that s moved by the bound the other way does too: then so does every
// value between the two, the exact one included.
inline double AddNear(double c, double x, double bound, bool* bad) {
  constexpr double kOutward = 1.0 + 0x1p-40;
  const double s = c + x;
  const double e = (c - s) + x;
  const double push = std::copysign(bound * kOutward, e);
  *bad |= ((s + (e * kOutward + push)) != s) | ((s - push) != s);
  return s;
}

// RN(A * b + c) where the fused operation would be given A but only a nearby
// a is known: |A*b - RN(a*b)| <= bound, |RN(a*b)| <= |c|. As AddNear.
inline double MulAddNear(double a, double b, double c, double bound, bool* bad) {
  return AddNear(c, a * b, bound, bad);
}

}  // namespace exact_fma
}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_EXACT_FMA_H_
