// The Highway peer of the deviance phase: Highway's Exp and Log in the shared
// loop. Included by one translation unit per static target, which defines
// QUILLET_BENCH_PHASE4_NAME and QUILLET_BENCH_SPECIAL_NAME first.
//
// Highway 1.0.3 documents Exp as valid on [-DBL_MAX, 706] and Log on
// (0, DBL_MAX]; outside them it gives exp(NaN) = 0, garbage for very large t
// and log(0) of about -746.5. The guard is the kernels' own: one range test of
// t per row. t in [-36, 706] keeps exp(t) in Highway's range and q = m or 1 - m
// a normal number of at least 2^-52, so both calls are valid; the lanes outside
// it (NaN included) are rare and take the C library's exp and log one lane at
// a time. Rows are processed four side by side, as the kernels do, so that the
// two differ in exp and log alone.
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
constexpr std::size_t kRowsInFlight = 4;

// One term with the C library: every special value as IEEE 754 gives it.
double ScalarTerm(double t, double a, double b, double w) {
  const double m = 1.0 / (std::exp(t) + 1.0);
  return (std::log(std::fma(b, m, a)) * -2.0) * w;
}

struct HighwayPolicy {
  template <std::size_t kRows>
  static void Terms(const V* blk, V neg_coef, unsigned valid, const double* y, const double* eta,
                    const double* w, V* term) {
    const D d;
    const V one = hn::Set(d, 1.0);
    V t[kRows], a[kRows], b[kRows], q[kRows];
    for (std::size_t r = 0; r < kRows; ++r) {
      t[r] = hn::Sub(hn::Mul(blk[r], neg_coef), hn::Set(d, eta[r]));
      const bool event = y[r] == 1.0;
      a[r] = hn::Set(d, event ? 0.0 : 1.0);
      b[r] = hn::Set(d, event ? 1.0 : -1.0);
    }
    for (std::size_t r = 0; r < kRows; ++r) {
      q[r] = hn::MulAdd(b[r], hn::Div(one, hn::Add(hn::Exp(d, t[r]), one)), a[r]);
    }
    for (std::size_t r = 0; r < kRows; ++r) {
      term[r] = hn::Mul(hn::Mul(hn::Log(d, q[r]), hn::Set(d, -2.0)), hn::Set(d, w[r]));
    }
    for (std::size_t r = 0; r < kRows; ++r) {
      const auto fine =
          hn::And(hn::Ge(t[r], hn::Set(d, kFastTMin)), hn::Le(t[r], hn::Set(d, kFastTMax)));
      if (HWY_UNLIKELY(!hn::AllTrue(d, fine))) {
        alignas(64) double tv[kLanes], out[kLanes];
        hn::Store(t[r], d, tv);
        hn::Store(term[r], d, out);
        const bool event = y[r] == 1.0;
        for (std::size_t c = 0; c < kLanes; ++c) {
          if ((valid >> c & 1u) && !(tv[c] >= kFastTMin && tv[c] <= kFastTMax)) {
            out[c] = ScalarTerm(tv[c], event ? 0.0 : 1.0, event ? 1.0 : -1.0, w[r]);
          }
        }
        term[r] = hn::Load(d, out);
      }
    }
  }

  static void AddBlock(const V* blk, std::size_t rows, V neg_coef, unsigned valid,
                       const double* y, const double* eta, const double* w, V* dev) {
    // A block has at most kLanes rows; saying so spares GCC's loop analysis
    // from imagining a tail of 2^61 rows (-Waggressive-loop-optimizations).
    if (rows > kLanes) __builtin_unreachable();
    std::size_t r = 0;
    for (; r + kRowsInFlight <= rows; r += kRowsInFlight) {
      V term[kRowsInFlight];
      Terms<kRowsInFlight>(blk + r, neg_coef, valid, y + r, eta + r, w + r, term);
      for (std::size_t k = 0; k < kRowsInFlight; ++k) *dev = hn::Add(*dev, term[k]);
    }
    // The last rows % kRowsInFlight rows one at a time.
    for (std::size_t k = rows - r; k != 0; --k, ++r) {
      V term[1];
      Terms<1>(blk + r, neg_coef, valid, y + r, eta + r, w + r, term);
      *dev = hn::Add(*dev, term[0]);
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
      const double a = event ? 0.0 : 1.0, b = event ? 1.0 : -1.0;
      const double y = event ? 1.0 : 0.0, eta = -t, w = 1.0;
      // A one-row block with x = 0, so that t = -eta exactly.
      V blk[kLanes];
      for (V& v : blk) v = hn::Zero(d);
      V sum = hn::Zero(d);
      HighwayPolicy::AddBlock(blk, 1, hn::Zero(d), 1u, &y, &eta, &w, &sum);
      alignas(64) double out[kLanes];
      hn::Store(sum, d, out);
      const double want = 0.0 + ScalarTerm(t, a, b, w);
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
