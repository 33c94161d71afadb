// A table of IEEE special values through every formula of both functions:
// NaN and infinities in each input, zero information plus penalty, exp's
// overflow, log(0), the non-event cliff, responses other than 0 and 1,
// negative and huge weights, and magnitudes whose squares overflow or
// underflow. Each case runs through every entry (every target's kernels in
// both exp/log variants, and the exported functions) and through the
// reference loop itself, which checks the hand derivations against the oracle
// as much as the kernels against them.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "compare.h"
#include "constants.h"
#include "entries.h"
#include "problem.h"
#include "reference.h"

namespace {

using quillet_test::Entry;
using quillet_test::Outputs;
using quillet_test::Problem;

using quillet_test::kEps;
using quillet_test::kInf;
using quillet_test::kLn2;
using quillet_test::kNaN;

// -2 log(q) for one observation of weight 1 whose updated predictor gives
// t = -((x coef) + eta), in long double.
long double Nll(long double t, bool event) {
  const long double m = 1.0L / (std::exp(t) + 1.0L);
  return -2.0L * std::log(event ? m : 1.0L - m);
}
constexpr bool kEvent = true;
constexpr bool kNonEvent = false;

struct Row {
  double x, y, mu, eta, var_w, w;
};

// One column over a few rows, with what every output must be. info, coef and
// resid_w are exact; a finite nonzero dev is checked to 32 eps relative
// (every finite case below is well conditioned: q is not formed by heavy
// cancellation, so 1-ulp exp and log move dev by well under that), a zero dev
// must be +0 and a non-finite one must have the same class.
struct SpecialCase {
  const char* name;
  std::vector<Row> rows;  // {x, y, mu, eta, var_w, w}
  double penalty;
  std::vector<double> resid_w;
  double info, coef;
  long double dev;
};

// Unless a case says otherwise: one event row with x = 0 and a penalty of 1,
// so info = 0, s = 0, coef = +0 * (1/1) = +0 and t = -((0 * 0) + eta) = -eta.
const SpecialCase kSpecialCases[] = {
    {"worked example: t = -0, m = 1/2", {{0, 1, 0.5, 0, 0.25, 1}}, 1, {0.5}, 0, 0, 2 * kLn2},

    // NaN in each input.
    {"NaN x", {{kNaN, 1, 0.5, 0, 0.25, 1}}, 1, {0.5}, kNaN, kNaN, kNaN},
    {"NaN y: residual and score NaN", {{1, kNaN, 0.5, 0, 0.25, 1}}, 1, {kNaN}, 0.25, kNaN, kNaN},
    {"NaN mu", {{1, 1, kNaN, 0, 0.25, 1}}, 1, {kNaN}, 0.25, kNaN, kNaN},
    // s = 0.5, r = fl(1 / 1.25) = fl(0.8), coef = fl(0.8) / 2 = fl(0.4).
    {"NaN eta: only dev", {{1, 1, 0.5, kNaN, 0.25, 1}}, 1, {0.5}, 0.25, 0.4, kNaN},
    {"NaN var_w", {{1, 1, 0.5, 0, kNaN, 1}}, 1, {0.5}, kNaN, kNaN, kNaN},
    {"NaN w", {{1, 1, 0.5, 0, 0.25, kNaN}}, 1, {kNaN}, kNaN, kNaN, kNaN},
    {"NaN penalty", {{1, 1, 0.5, 0, 0.25, 1}}, kNaN, {0.5}, 0.25, kNaN, kNaN},

    // Infinities in each input.
    // info = inf, s = inf, r = 1/inf = 0, coef = inf * 0.
    {"inf x", {{kInf, 1, 0.5, 0, 0.25, 1}}, 1, {0.5}, kInf, kNaN, kNaN},
    // (inf * inf) * 0 = NaN; resid = 0.5 * 0 = 0.
    {"inf x with zero weight", {{kInf, 1, 0.5, 0, 0.25, 0}}, 1, {0}, kNaN, kNaN, kNaN},
    // r = 1/inf = 0 makes coef = 0.5 * 0 = 0, so t = -0 and m = 1/2.
    {"inf var_w: info inf, coef 0", {{1, 1, 0.5, 0, kInf, 1}}, 1, {0.5}, kInf, 0, 2 * kLn2},
    {"inf w", {{1, 1, 0.5, 0, 0.25, kInf}}, 1, {kInf}, kInf, kNaN, kNaN},
    // t = -inf: e = 0, m = 1; log(1) * -2 * 1 = -0, and +0 + -0 = +0.
    {"inf eta, event: q = 1", {{0, 1, 0.5, kInf, 0.25, 1}}, 1, {0.5}, 0, 0, 0},
    // q = 1 - 1 = 0. (s = +0 + (0 * -0.5) = +0, so coef = +0.)
    {"inf eta, non-event: log(0)", {{0, 0, 0.5, kInf, 0.25, 1}}, 1, {-0.5}, 0, 0, kInf},
    // t = +inf: e = inf, m = 0.
    {"-inf eta, event: log(0)", {{0, 1, 0.5, -kInf, 0.25, 1}}, 1, {0.5}, 0, 0, kInf},
    // s = -0.5, r = 1/inf = +0, coef = -0.5 * +0 = -0; t = -((1 * -0) + 0) = -0.
    {"inf penalty: coef -0", {{1, 0, 0.5, 0, 0.25, 1}}, kInf, {-0.5}, 0.25, -0.0, 2 * kLn2},
    // r = 1/(0.25 - inf) = -0, coef = 0.5 * -0 = -0.
    {"-inf penalty: coef -0", {{1, 1, 0.5, 0, 0.25, 1}}, -kInf, {0.5}, 0.25, -0.0, 2 * kLn2},

    // Zero information plus penalty.
    // s = 0, r = 1/0 = inf, coef = 0 * inf.
    {"zero column, zero penalty", {{0, 1, 0.5, 0, 0.25, 1}}, 0, {0.5}, 0, kNaN, kNaN},
    // info + penalty = +0, r = +inf, s = 0.5: coef = +inf; t = -((1 * inf) + 0)
    // = -inf, m = 1, the event's q = 1, dev = +0.
    {"info + penalty = 0, positive score", {{1, 1, 0.5, 0, 0.25, 1}}, -0.25, {0.5}, 0.25, kInf, 0},
    // info = 0.25 + (4 * 1) * 0.25 = 1.25, s = 0.5 + 2 * -0.5 = -0.5, coef =
    // -inf. Row 0: t = +inf, m = 0, event: log(0), +inf. Row 1: t = +inf,
    // non-event, q = 1: -0.
    {"info + penalty = 0, negative score",
     {{1, 1, 0.5, 0, 0.25, 1}, {2, 0, 0.5, 0, 0.25, 1}},
     -1.25,
     {0.5, -0.5},
     1.25,
     -kInf,
     kInf},

    // exp overflows above 709.782712893384: e = inf, m = 0.
    {"exp overflow, event, w = 1", {{0, 1, 0.5, -709.79, 0.25, 1}}, 1, {0.5}, 0, 0, kInf},
    // info = +0 + (0 * -1) * 0.25 = +0 + -0 = +0; likewise s = +0.
    {"exp overflow, event, w = -1", {{0, 1, 0.5, -709.79, 0.25, -1}}, 1, {-0.5}, 0, 0, -kInf},
    {"exp overflow, event, w = 0", {{0, 1, 0.5, -709.79, 0.25, 0}}, 1, {0}, 0, 0, kNaN},
    {"exp overflow, non-event: q = 1", {{0, 0, 0.5, -709.79, 0.25, 1}}, 1, {-0.5}, 0, 0, 0},
    // e = exp(709.78) is just below DBL_MAX, e + 1 = e and m = 1/e is
    // subnormal (about 5.6e-309): log of a subnormal.
    {"exp just below overflow: subnormal m",
     {{0, 1, 0.5, -709.78, 0.25, 1}},
     1,
     {0.5},
     0,
     0,
     Nll(709.78, kEvent)},

    // m = 1 for a non-event: exp(-40) = 4.2e-18 vanishes next to 1.
    {"log(0) for a non-event, w = 1", {{0, 0, 0.5, 40, 0.25, 1}}, 1, {-0.5}, 0, 0, kInf},
    {"log(0) for a non-event, w = -1", {{0, 0, 0.5, 40, 0.25, -1}}, 1, {0.5}, 0, 0, -kInf},
    // resid = -0.5 * 0 = -0.
    {"log(0) for a non-event, w = 0", {{0, 0, 0.5, 40, 0.25, 0}}, 1, {-0.0}, 0, 0, kNaN},

    // The non-event cliff at 53 ln 2 = 36.7368. For t = -36 and t = -36.7,
    // exp(t) = 2^-53 * 2.09 and 2^-53 * 1.04 are above half an ulp of 1, so
    // e + 1 rounds up to 1 + 2^-52, m = 1 - 2^-52 and q = 2^-52 exactly:
    // dev = -2 log(2^-52) = 104 ln 2. For t = -36.75, exp(t) = 2^-53 * 0.987
    // rounds away, m = 1 and q = 0.
    {"cliff: t = -36, fast-path edge", {{0, 0, 0.5, 36, 0.25, 1}}, 1, {-0.5}, 0, 0, 104 * kLn2},
    {"cliff: t = -36.7, just inside", {{0, 0, 0.5, 36.7, 0.25, 1}}, 1, {-0.5}, 0, 0, 104 * kLn2},
    {"cliff: t = -36.75, just outside", {{0, 0, 0.5, 36.75, 0.25, 1}}, 1, {-0.5}, 0, 0, kInf},
    {"cliff: an event there has q = 1", {{0, 1, 0.5, 36.75, 0.25, 1}}, 1, {0.5}, 0, 0, 0},

    // Only exactly 1.0 is an event; the residual uses the value. t = -1 here.
    {"response 0.5", {{0, 0.5, 0.25, 1, 0.25, 1}}, 1, {0.25}, 0, 0, Nll(-1, kNonEvent)},
    {"response 2", {{0, 2, 0.25, 1, 0.25, 1}}, 1, {1.75}, 0, 0, Nll(-1, kNonEvent)},
    {"response -1", {{0, -1, 0.25, 1, 0.25, 1}}, 1, {-1.25}, 0, 0, Nll(-1, kNonEvent)},
    {"response 1 + 2^-52", {{0, 1 + kEps, 0.25, 1, 0.25, 1}}, 1, {0.75 + kEps}, 0, 0,
     Nll(-1, kNonEvent)},
    {"response 0", {{0, 0, 0.25, 1, 0.25, 1}}, 1, {-0.25}, 0, 0, Nll(-1, kNonEvent)},
    {"response 1", {{0, 1, 0.25, 1, 0.25, 1}}, 1, {0.75}, 0, 0, Nll(-1, kEvent)},
    // s = 0 * NaN = NaN.
    {"response NaN", {{0, kNaN, 0.25, 1, 0.25, 1}}, 1, {kNaN}, 0, kNaN, kNaN},
    // The same rule where t leaves the fast range: at t = -36.7 a non-event
    // logs q = 2^-52 (as at the cliff above), an event would log m = 1 - 2^-52.
    {"response 2 at the cliff", {{0, 2, 0.25, 36.7, 0.25, 1}}, 1, {1.75}, 0, 0, 104 * kLn2},
    // At t = 708.5 m is about 3.4e-308 and a non-event's q = 1 - m rounds to
    // 1: the term is -0 and dev +0, where an event would give about 1417.
    {"response -1 near exp overflow", {{0, -1, 0.25, -708.5, 0.25, 1}}, 1, {-1.25}, 0, 0, 0},

    // info = ((1 * 1) * -1) * 0.25 = -0.25, resid = -0.5, r = fl(1 / 0.75) =
    // fl(4/3), coef = -fl(4/3) / 2 = -fl(2/3); t = fl(2/3), and the term is
    // (log(m) * -2) * -1, negative.
    {"negative weight", {{1, 1, 0.5, 0, 0.25, -1}}, 1, {-0.5}, -0.25, -(2.0 / 3.0),
     -Nll(2.0 / 3.0, kEvent)},
    // -2 * w would overflow; (log(q) * -2) * w = 0.254 * 1.5e308 does not.
    {"weight above DBL_MAX / 2", {{0, 1, 0.5, 2, 0.25, 1.5e308}}, 1, {7.5e307}, 0, 0,
     Nll(-2, kEvent) * static_cast<long double>(1.5e308)},
    {"opposite infinities make NaN",
     {{0, 1, 0.5, -709.79, 0.25, 1}, {0, 1, 0.5, -709.79, 0.25, -1}},
     1,
     {0.5, -0.5},
     0,
     0,
     kNaN},
    {"a NaN term with zero weight is still NaN",
     {{0, 1, 0.5, 0, 0.25, 1}, {0, 1, 0.5, kNaN, 0.25, 0}},
     1,
     {0.5, 0},
     0,
     0,
     kNaN},

    // Magnitudes. x^2 = 1e400 overflows: info inf, r = 0, coef = 5e199 * 0.
    {"x squared overflows", {{1e200, 1, 0.5, 0, 0.25, 1}}, 1, {0.5}, kInf, 0, 2 * kLn2},
    // x^2 underflows to 0, s = 2^-1071 stays subnormal, coef = s * 1; then
    // x * coef underflows to 0 and t = -0.
    {"subnormal score", {{0x1p-1070, 1, 0.5, 0, 0.25, 1}}, 1, {0.5}, 0, 0x1p-1071, 2 * kLn2},
    // info = 2^-1060 stays subnormal; r = 1/(1 + 2^-1060) = 1, coef = 0.5.
    {"subnormal information", {{1, 1, 0.5, 0, 0x1p-1060, 1}}, 1, {0.5}, 0x1p-1060, 0.5,
     Nll(-0.5, kEvent)},
};

::testing::AssertionResult DevIs(std::size_t i, double got, long double want) {
  const double w = static_cast<double>(want);
  bool ok;
  if (std::isnan(w) || std::isinf(w) || w == 0.0) {
    ok = quillet_test::SameBits(got, w) && !quillet_test::IsSentinel(got);
  } else {
    ok = std::fabs(static_cast<long double>(got) - want) <= 32 * kEps * std::fabs(want);
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "dev[" << i << "]: got " << quillet_test::Show(got)
                                       << ", want " << quillet_test::Show(w);
}

// The case as p equal columns.
Problem CaseProblem(const SpecialCase& c, std::int32_t p) {
  Problem pr(static_cast<std::int32_t>(c.rows.size()), p);
  for (std::size_t j = 0; j < c.rows.size(); ++j) {
    const Row& r = c.rows[j];
    pr.y[j] = r.y;
    pr.mu[j] = r.mu;
    pr.eta[j] = r.eta;
    pr.var_w[j] = r.var_w;
    pr.w[j] = r.w;
    for (std::size_t i = 0; i < pr.cols(); ++i) pr.x[i * pr.rows() + j] = r.x;
  }
  pr.penalty.assign(pr.cols(), c.penalty);
  return pr;
}

// Every case as one column, and as 37 equal columns (a full group of the
// widest target and a partial one after it), through `call`.
template <class CallFn>
void ExpectEveryCase(CallFn call) {
  using quillet_test::SameArray;
  for (const SpecialCase& c : kSpecialCases) {
    for (std::int32_t p : {1, 37}) {
      SCOPED_TRACE(std::string(c.name) + ", p = " + std::to_string(p));
      const Problem pr = CaseProblem(c, p);
      Outputs got(pr);
      call(pr, got);
      EXPECT_TRUE(SameArray("resid_w", got.resid_w, c.resid_w));
      EXPECT_TRUE(SameArray("sums", got.sums, std::vector<double>(pr.cols(), c.info)));
      EXPECT_TRUE(SameArray("info", got.info, std::vector<double>(pr.cols(), c.info)));
      EXPECT_TRUE(SameArray("coef", got.coef, std::vector<double>(pr.cols(), c.coef)));
      for (std::size_t i = 0; i < pr.cols(); ++i) EXPECT_TRUE(DevIs(i, got.dev[i], c.dev));
    }
  }
}

class SpecialValues : public ::testing::TestWithParam<Entry> {
 protected:
  void SetUp() override {
    if (!quillet_test::EntrySupported(GetParam())) {
      GTEST_SKIP() << "this CPU cannot run the " << GetParam() << " target";
    }
  }
};

TEST_P(SpecialValues, FollowIeeeThroughEveryFormula) {
  ExpectEveryCase([](const Problem& pr, Outputs& out) { quillet_test::Call(GetParam(), pr, out); });
}

INSTANTIATE_TEST_SUITE_P(EveryEntry, SpecialValues,
                         ::testing::ValuesIn(quillet_test::AllEntries()),
                         [](const ::testing::TestParamInfo<Entry>& info) {
                           return quillet_test::EntryName(info.param);
                         });

// The oracle of every other test follows the same table.
TEST(SpecialValuesReference, TheLoopFollowsIeeeThroughEveryFormula) {
  ExpectEveryCase([](const Problem& pr, Outputs& out) {
    quillet_ref::PreSum(pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(),
                        out.sums.data());
    quillet_ref::CalcDevBinary(pr.x.data(), &pr.n, &pr.p, pr.y.data(), pr.mu.data(),
                               pr.eta.data(), pr.var_w.data(), pr.w.data(), out.resid_w.data(),
                               pr.penalty.data(), out.info.data(), out.coef.data(),
                               out.dev.data());
  });
}

}  // namespace
