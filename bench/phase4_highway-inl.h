// The Highway peer of the deviance phase: Highway's Exp and Log in the shared
// loop. Included by one translation unit per static target, which defines
// QUILLET_BENCH_PHASE4_NAME and QUILLET_BENCH_SPECIAL_NAME first.
//
// Highway 1.0.3 documents Exp as valid on [-DBL_MAX, 706] and Log on
// (0, DBL_MAX]; outside them it gives exp(NaN) = 0, garbage for very large t
// and log(0) of about -746.5. The guard is the kernels' own: one range test of
// t per vector. t in [-36, 706] keeps exp(t) in Highway's range and q = m or 1 - m
// a normal number of at least 2^-52, so both calls are valid; the lanes outside
// it (NaN included) are rare and take the C library's exp and log one lane at
// a time. Six vectors are processed side by side, as the kernels do, so that
// the two differ in exp and log alone.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "phase4.h"

namespace quillet_bench {
namespace HWY_NAMESPACE {

#include "phase4_skeleton-inl.h"

namespace {

constexpr double kFastTMin = -36.0;
constexpr double kFastTMax = 706.0;

// One term with the C library: every special value as IEEE 754 gives it.
double ScalarTerm(double t, double a, double w) {
  const double m = 1.0 / (std::exp(t) + 1.0);
  return (std::log(std::fabs(a - m)) * -2.0) * w;
}

struct HighwayPolicy {
  template <std::size_t kVecs>
  static void Terms(const V* t, const V* a, const V* w, unsigned valid, V* term) {
    const D d;
    const V one = hn::Set(d, 1.0);
    V q[kVecs];
    for (std::size_t k = 0; k < kVecs; ++k) {
      q[k] = hn::Abs(hn::Sub(a[k], hn::Div(one, hn::Add(hn::Exp(d, t[k]), one))));
    }
    for (std::size_t k = 0; k < kVecs; ++k) {
      term[k] = hn::Mul(hn::Mul(hn::Log(d, q[k]), hn::Set(d, -2.0)), w[k]);
    }
    for (std::size_t k = 0; k < kVecs; ++k) {
      const auto fine =
          hn::And(hn::Ge(t[k], hn::Set(d, kFastTMin)), hn::Le(t[k], hn::Set(d, kFastTMax)));
      if (HWY_UNLIKELY(!hn::AllTrue(d, fine))) {
        alignas(64) double tv[kLanes], av[kLanes], wv[kLanes], out[kLanes];
        hn::Store(t[k], d, tv);
        hn::Store(a[k], d, av);
        hn::Store(w[k], d, wv);
        hn::Store(term[k], d, out);
        for (std::size_t c = 0; c < kLanes; ++c) {
          if ((valid >> c & 1u) && !(tv[c] >= kFastTMin && tv[c] <= kFastTMax)) {
            out[c] = ScalarTerm(tv[c], av[c], wv[c]);
          }
        }
        term[k] = hn::Load(d, out);
      }
    }
  }
};

std::uint64_t OrderedBits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  // Map the sign-magnitude order of doubles onto unsigned integer order.
  return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

// Distance in units in the last place; 0 for equal values and for two NaNs.
double UlpDistance(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INFINITY;
  if (a == b) return 0;
  if (std::isinf(a) || std::isinf(b)) return INFINITY;
  const std::uint64_t ua = OrderedBits(a), ub = OrderedBits(b);
  return static_cast<double>(ua > ub ? ua - ub : ub - ua);
}

}  // namespace

void Phase4(const double* x, std::size_t n, std::size_t p, const double* coef, const double* y,
            const double* eta, const double* w, double* dev) {
  DeviancePhase<HighwayPolicy>(x, n, p, coef, y, eta, w, dev);
}

int SpecialValueMismatches(char* what, char* raw) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // t values around every boundary: exp overflow, Highway's range, m rounding
  // to 1 (q = 0 for a non-event), exp underflow, and the non-finite ones.
  static const double kT[] = {nan,    inf,    -inf,  0.0,    -0.0,   1.0,    -36.0, -36.5,
                              -37.5,  -40.0,  36.0,  705.9,  706.5,  709.78, 709.79, 710.0,
                              1e300,  -700.0, -708.5, -745.2, -800.0, -1001.0, -1e300};
  const D d;
  int bad = 0;
  what[0] = '\0';
  for (double t : kT) {
    for (int event = 0; event < 2; ++event) {
      const double a = event ? 0.0 : 1.0, w = 1.0;
      const V t_v = hn::Set(d, t), a_v = hn::Set(d, a), w_v = hn::Set(d, w);
      V term;
      HighwayPolicy::Terms<1>(&t_v, &a_v, &w_v, 1u, &term);
      alignas(64) double out[kLanes];
      hn::Store(term, d, out);
      const double want = ScalarTerm(t, a, w);
      // Finite results within 4 ulp (Highway documents 1-2 ulp for each of
      // exp and log); special values and zeros exactly.
      const bool special = !std::isfinite(want) || want == 0 || !std::isfinite(out[0]) ||
                           out[0] == 0;
      const double ulps = UlpDistance(out[0], want);
      if (special ? ulps != 0 : ulps > 4) {
        if (bad++ == 0) {
          std::snprintf(what, 160, "term(t = %.17g, %s) = %.17g, C library %.17g", t,
                        event ? "event" : "non-event", out[0], want);
        }
      }
    }
  }
  // What the guard is for: Highway's own results on special values.
  alignas(64) double e_nan[kLanes], e_big[kLanes], l_zero[kLanes], l_neg[kLanes];
  hn::Store(hn::Exp(d, hn::Set(d, nan)), d, e_nan);
  hn::Store(hn::Exp(d, hn::Set(d, 1e10)), d, e_big);
  hn::Store(hn::Log(d, hn::Zero(d)), d, l_zero);
  hn::Store(hn::Log(d, hn::Set(d, -1.0)), d, l_neg);
  std::snprintf(raw, 160, "exp(NaN) = %g, exp(1e10) = %g, log(0) = %g, log(-1) = %g", e_nan[0],
                e_big[0], l_zero[0], l_neg[0]);
  return bad;
}

}  // namespace HWY_NAMESPACE

void QUILLET_BENCH_PHASE4_NAME(const double* x, std::size_t n, std::size_t p, const double* coef,
                               const double* y, const double* eta, const double* w,
                               double* dev) {
  HWY_NAMESPACE::Phase4(x, n, p, coef, y, eta, w, dev);
}

int QUILLET_BENCH_SPECIAL_NAME(char* what, char* raw) {
  return HWY_NAMESPACE::SpecialValueMismatches(what, raw);
}

}  // namespace quillet_bench
