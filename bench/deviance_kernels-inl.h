// The kernel's deviance for one static Highway target, with the library's own
// terms and with Highway's Exp and Log as the terms policy (see
// src/deviance_terms.h for what a policy provides).
//
// Included by one translation unit per target, which first includes
// <hwy/highway.h> and checks Highway's static target, defines
// QUILLET_TARGET_NS and includes the kernels' lane header, and names
// QUILLET_BENCH_LANES (the lane type) and QUILLET_BENCH_KERNELS_FUNCTION (the
// accessor declared in deviance.h).
//
// Highway 1.0.3 documents Exp as valid on [-DBL_MAX, 706] and Log on
// (0, DBL_MAX]; outside them it gives exp(NaN) = 0, garbage for very large t
// and log(0) of about -746.5. The guard is the library's own: one range test
// of t per vector. t in [-36, 706] keeps exp(t) in Highway's range and
// q = m or 1 - m a normal number of at least 2^-52, so both calls are valid;
// the lanes outside it (NaN included) are rare and take the C library's exp
// and log one lane at a time.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "column_kernels_impl.h"
#include "deviance.h"

namespace quillet_bench {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using Lanes = quillet::QUILLET_TARGET_NS::QUILLET_BENCH_LANES;

// One term with the C library: every special value as IEEE 754 gives it.
double LibmTerm(double t, double a, double w) {
  const double m = 1.0 / (std::exp(t) + 1.0);
  return (std::log(std::fabs(a - m)) * -2.0) * w;
}

// Highway's Exp and Log as the kernel's terms policy, on the kernel's lane
// type (whose vectors are the raw intrinsic type that Highway's wrap).
struct HighwayTerms {
  using V = Lanes::V;
  using D = hn::ScalableTag<double>;
  using HV = hn::Vec<D>;
  static constexpr std::size_t kN = Lanes::kLanes;
  static_assert(HWY_LANES(double) == kN, "Highway's static target and the lane type differ");
  static constexpr double kFastTMin = -36.0;
  static constexpr double kFastTMax = 706.0;

  static HV Wrap(V v) {
    HV h;
    h.raw = v;
    return h;
  }

  template <std::size_t kVecs>
  static void Form(const V* t, const V* a, const V* w, unsigned valid, V* term) {
    const D d;
    const HV one = hn::Set(d, 1.0);
    HV q[kVecs];
    for (std::size_t k = 0; k < kVecs; ++k) {
      q[k] = hn::Abs(hn::Sub(Wrap(a[k]), hn::Div(one, hn::Add(hn::Exp(d, Wrap(t[k])), one))));
    }
    for (std::size_t k = 0; k < kVecs; ++k) {
      term[k] = hn::Mul(hn::Mul(hn::Log(d, q[k]), hn::Set(d, -2.0)), Wrap(w[k])).raw;
    }
    for (std::size_t k = 0; k < kVecs; ++k) {
      const unsigned redo = valid & ~Lanes::InRange(t[k], kFastTMin, kFastTMax);
      if (HWY_UNLIKELY(redo != 0)) {
        alignas(64) double tv[kN], av[kN], wv[kN], out[kN];
        Lanes::StoreU(tv, t[k]);
        Lanes::StoreU(av, a[k]);
        Lanes::StoreU(wv, w[k]);
        Lanes::StoreU(out, term[k]);
        for (std::size_t c = 0; c < kN; ++c) {
          if (redo >> c & 1u) out[c] = LibmTerm(tv[c], av[c], wv[c]);
        }
        term[k] = Lanes::LoadU(out);
      }
    }
  }
};

// The deviance alone, given the coefficients: calc_dev_binary's deviance
// passes, group after group, each carrying the read-ahead of the next
// group's columns in place of their sums.
template <class Kernels>
struct DevianceOnly {
  using Prefetcher = typename Kernels::Prefetcher;
  struct ReadAhead {
    Prefetcher ahead;
    void Block(std::size_t, std::size_t) { ahead.Advance(); }
  };

  static void Run(const double* x, std::size_t n, std::size_t p, const double* coef,
                  const double* y, const double* eta, const double* w, double* dev) {
    const std::size_t blocks = (n + Kernels::kN - 1) / Kernels::kN;
    for (std::size_t col = 0; col < p; col += Kernels::kN) {
      typename Kernels::Group group = Kernels::StartGroup(col, p);
      group.neg_coef = Lanes::Sub(Lanes::Zero(), Lanes::LoadN(coef + col, group.cols));
      const std::size_t next = std::min(p, col + Kernels::kN);
      ReadAhead carry{Prefetcher(x, n, next, std::min(p, next + Kernels::kN), blocks,
                                 Prefetcher::Pass::kBoundByArithmetic)};
      Kernels::DeviancePass(x, n, y, eta, w, &group, &carry);
      Lanes::StoreN(dev + group.col, group.dev, group.cols);
    }
  }
};

using OwnKernels = quillet::QUILLET_TARGET_NS::ColumnKernels<
    Lanes, quillet::QUILLET_TARGET_NS::OwnTerms<Lanes>>;
using HighwayKernels = quillet::QUILLET_TARGET_NS::ColumnKernels<Lanes, HighwayTerms>;

void OwnDeviance(const double* x, std::size_t n, std::size_t p, const double* coef,
                 const double* y, const double* eta, const double* w, double* dev) {
  DevianceOnly<OwnKernels>::Run(x, n, p, coef, y, eta, w, dev);
}

void HighwayDeviance(const double* x, std::size_t n, std::size_t p, const double* coef,
                     const double* y, const double* eta, const double* w, double* dev) {
  DevianceOnly<HighwayKernels>::Run(x, n, p, coef, y, eta, w, dev);
}

std::uint64_t OrderedBits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  // Map the sign-magnitude order of doubles onto unsigned integer order.
  return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

// Distance in units in the last place; 0 for equal values and for two NaNs.
double UlpDistance(double a, double b) {
  const double inf = std::numeric_limits<double>::infinity();
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : inf;
  if (a == b) return 0;
  if (std::isinf(a) || std::isinf(b)) return inf;
  const std::uint64_t ua = OrderedBits(a), ub = OrderedBits(b);
  return static_cast<double>(ua > ub ? ua - ub : ub - ua);
}

int HighwayMismatches(char* what, char* raw) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // t values around every boundary: exp overflow, Highway's range, m rounding
  // to 1 (q = 0 for a non-event), exp underflow, and the non-finite ones.
  static const double kT[] = {nan,    inf,    -inf,  0.0,    -0.0,   1.0,    -36.0, -36.5,
                              -37.5,  -40.0,  36.0,  705.9,  706.5,  709.78, 709.79, 710.0,
                              1e300,  -700.0, -708.5, -745.2, -800.0, -1001.0, -1e300};
  const HighwayTerms::D d;
  int bad = 0;
  what[0] = '\0';
  for (double t : kT) {
    for (int event = 0; event < 2; ++event) {
      const double a = event ? 0.0 : 1.0, w = 1.0;
      const Lanes::V t_v = Lanes::Set(t), a_v = Lanes::Set(a), w_v = Lanes::Set(w);
      Lanes::V term;
      HighwayTerms::Form<1>(&t_v, &a_v, &w_v, 1u, &term);
      alignas(64) double out[HighwayTerms::kN];
      Lanes::StoreU(out, term);
      const double want = LibmTerm(t, a, w);
      // Finite results within 4 ulp (Highway documents 1-2 ulp for each of
      // exp and log); special values and zeros exactly.
      const bool special =
          !std::isfinite(want) || want == 0 || !std::isfinite(out[0]) || out[0] == 0;
      const double ulps = UlpDistance(out[0], want);
      if (special ? ulps != 0 : ulps > 4) {
        if (bad++ == 0) {
          std::snprintf(what, kMessageSize, "term(t = %.17g, %s) = %.17g, C library %.17g", t,
                        event ? "event" : "non-event", out[0], want);
        }
      }
    }
  }
  // What the guard is for: Highway's own results on special values.
  alignas(64) double e_nan[HighwayTerms::kN], e_big[HighwayTerms::kN],
      l_zero[HighwayTerms::kN], l_neg[HighwayTerms::kN];
  hn::Store(hn::Exp(d, hn::Set(d, nan)), d, e_nan);
  hn::Store(hn::Exp(d, hn::Set(d, 1e10)), d, e_big);
  hn::Store(hn::Log(d, hn::Zero(d)), d, l_zero);
  hn::Store(hn::Log(d, hn::Set(d, -1.0)), d, l_neg);
  std::snprintf(raw, kMessageSize, "exp(NaN) = %g, exp(1e10) = %g, log(0) = %g, log(-1) = %g",
                e_nan[0], e_big[0], l_zero[0], l_neg[0]);
  return bad;
}

constexpr DevianceKernels kKernels = {Lanes::kName, &OwnDeviance, &HighwayDeviance,
                                      &HighwayMismatches};

}  // namespace
}  // namespace HWY_NAMESPACE

const DevianceKernels& QUILLET_BENCH_KERNELS_FUNCTION() { return HWY_NAMESPACE::kKernels; }

}  // namespace quillet_bench
