// What may be asserted about one column's deviance computed with an exp and a
// log that are each within 1 ulp of the true value, given the same column
// evaluated by the reference loop with the C library's exp and log.
//
// Everything but exp and log is the same binary64 arithmetic in the same
// order in both, so the two deviances differ only through the exp and log
// results. Per term, with t exact and e = exp(t):
//   m = 1 / (e + 1), q = m (event) or 1 - m, term = (log(q) * -2) * w.
// Both exps lie within 1 ulp of the truth, hence within 2 ulps of each other;
// the same holds for log. Every step after exp is monotone in e (rounding is
// monotone), so the kernel's term lies between the terms obtained from
// e nudged kNudge ulps down and up, with log(q) nudged kNudge ulps outwards
// (kNudge = 3 leaves one ulp of margin). That interval covers the cancellation
// in 1 - m and subnormal m without any special reasoning.
//
// A term whose interval spans two classes (finite, +inf, -inf, NaN), for
// instance e + 1 rounding to 1 or not when exp(t) is within an ulp of 2^-53,
// leaves the column's class open: such columns, and columns whose running sum
// might overflow, are reported as kUnknown and only the bit-identity checks
// between implementations apply to them. Otherwise the class is certain and a
// finite deviance must satisfy |got - reference| <= bound, where
//   bound = 2 * (D + n * eps * (S + D) + n * 2^-1074),
//   D = sum_j max |term_j(corner) - term_j|,  S = sum_j |term_j|:
// D is the spread of the terms, n * eps * (S + D) covers the running sums of
// the two rounding differently once their terms differ (each of n additions
// rounds both sums by at most half an ulp of at most S + D), n * 2^-1074 the
// same for subnormal sums, and the factor 2 is margin.
#ifndef QUILLET_TESTS_DEVIANCE_BOUND_H_
#define QUILLET_TESTS_DEVIANCE_BOUND_H_

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

namespace quillet_test {

enum class DevClass { kFinite, kNaN, kPlusInf, kMinusInf, kUnknown };

inline const char* DevClassName(DevClass c) {
  switch (c) {
    case DevClass::kFinite:
      return "finite";
    case DevClass::kNaN:
      return "NaN";
    case DevClass::kPlusInf:
      return "+inf";
    case DevClass::kMinusInf:
      return "-inf";
    case DevClass::kUnknown:
      return "unknown";
  }
  return "?";
}

inline DevClass ClassOf(double v) {
  if (std::isnan(v)) return DevClass::kNaN;
  if (std::isinf(v)) return v > 0 ? DevClass::kPlusInf : DevClass::kMinusInf;
  return DevClass::kFinite;
}

struct DevianceExpectation {
  DevClass kind = DevClass::kUnknown;
  double reference = 0.0;  // the reference loop's deviance
  double bound = 0.0;      // kFinite: largest |got - reference| allowed
};

namespace detail {

constexpr int kNudge = 3;

inline double Nudge(double v, double toward) {
  for (int k = 0; k < kNudge; ++k) v = std::nextafter(v, toward);
  return v;
}

// Above this, exp(t) overflows for any exp within 1 ulp (the threshold is
// 709.782712893384); at or below it an infinite C library result may be a
// finite DBL_MAX elsewhere.
constexpr double kSurelyOverflows = 709.79;

inline double Term(double e, double y, double w, int log_nudge) {
  const double m = 1.0 / (e + 1.0);
  const double q = y == 1.0 ? m : 1.0 - m;
  double l = std::log(q);
  // log(0) = -inf, log(1) = 0 and NaN are exact in any log; only nudge the rest.
  if (log_nudge != 0 && std::isfinite(l) && l != 0.0) {
    l = Nudge(l, log_nudge < 0 ? -HUGE_VAL : HUGE_VAL);
  }
  return (l * -2.0) * w;
}

}  // namespace detail

// column: the n entries of one column; coef: that column's coefficient as the
// reference computed it; reference_dev: the reference loop's deviance.
inline DevianceExpectation ExpectDeviance(const double* column, std::size_t n, double coef,
                                          const double* y, const double* eta, const double* w,
                                          double reference_dev) {
  DevianceExpectation out;
  out.reference = reference_dev;
  long double spread = 0, magnitude = 0;
  bool nan = false, plus_inf = false, minus_inf = false;
  for (std::size_t j = 0; j < n; ++j) {
    const double t = -((column[j] * coef) + eta[j]);
    const double e = std::exp(t);
    double e_lo = e, e_hi = e;
    if (std::isinf(e)) {
      if (t <= detail::kSurelyOverflows) e_lo = DBL_MAX;
    } else if (!std::isnan(e)) {
      e_lo = detail::Nudge(e, 0.0);
      e_hi = detail::Nudge(e, HUGE_VAL);
    }
    const double term = detail::Term(e, y[j], w[j], 0);
    const double corners[4] = {
        detail::Term(e_lo, y[j], w[j], -1), detail::Term(e_lo, y[j], w[j], +1),
        detail::Term(e_hi, y[j], w[j], -1), detail::Term(e_hi, y[j], w[j], +1)};
    const DevClass c = ClassOf(term);
    long double widest = 0;
    for (double corner : corners) {
      if (ClassOf(corner) != c) return out;  // this term's class is open
      if (c == DevClass::kFinite) {
        const long double d = std::fabs(static_cast<long double>(corner) - term);
        if (d > widest) widest = d;
      }
    }
    spread += widest;
    nan |= c == DevClass::kNaN;
    plus_inf |= c == DevClass::kPlusInf;
    minus_inf |= c == DevClass::kMinusInf;
    if (c == DevClass::kFinite) magnitude += std::fabs(static_cast<long double>(term));
  }
  const long double eps = DBL_EPSILON;
  const long double nn = static_cast<long double>(n);
  // Partial sums of the finite terms stay below (S + D)(1 + n eps); beyond
  // DBL_MAX either sum may overflow where the other does not, and an
  // overflow to one infinity meets an infinite term of the other sign as a
  // NaN. Only a NaN term settles the class then.
  const bool may_overflow =
      (magnitude + spread) * (1 + 2 * nn * eps) >= static_cast<long double>(DBL_MAX);
  if (nan || (plus_inf && minus_inf)) {
    out.kind = DevClass::kNaN;
  } else if (may_overflow) {
    return out;
  } else if (plus_inf) {
    out.kind = DevClass::kPlusInf;
  } else if (minus_inf) {
    out.kind = DevClass::kMinusInf;
  } else {
    out.kind = DevClass::kFinite;
    out.bound = static_cast<double>(
        2 * (spread + nn * eps * (magnitude + spread) + nn * 0x1p-1074L));
  }
  return out;
}

// Whether `got` is a deviance that an implementation with 1-ulp exp and log
// may produce; otherwise *why says how it is not.
inline bool DevianceAcceptable(const DevianceExpectation& expect, double got, std::string* why) {
  char buf[256];
  if (expect.kind == DevClass::kUnknown) return true;
  if (ClassOf(expect.reference) != expect.kind) {
    std::snprintf(buf, sizeof buf, "reference deviance %.17g is not of the expected class %s",
                  expect.reference, DevClassName(expect.kind));
    *why = buf;
    return false;
  }
  if (ClassOf(got) != expect.kind) {
    std::snprintf(buf, sizeof buf, "deviance %.17g should be %s like the reference %.17g", got,
                  DevClassName(expect.kind), expect.reference);
    *why = buf;
    return false;
  }
  if (expect.kind == DevClass::kFinite && !(std::fabs(got - expect.reference) <= expect.bound)) {
    std::snprintf(buf, sizeof buf, "deviance %.17g differs from the reference %.17g by %.3g > %.3g",
                  got, expect.reference, std::fabs(got - expect.reference), expect.bound);
    *why = buf;
    return false;
  }
  return true;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_DEVIANCE_BOUND_H_
