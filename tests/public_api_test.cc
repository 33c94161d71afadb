// The two exported functions through quillet.h, called as a C or C++ host
// calls them: the worked examples, counts of 0 or less, and call order. (IEEE
// special values through every formula, on every entry, are in
// special_values_test.)
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compare.h"
#include "constants.h"
#include "problem.h"
#include "quillet.h"

namespace {

using quillet_test::OutputArray;
using quillet_test::Outputs;
using quillet_test::Problem;
using quillet_test::SameArray;

using quillet_test::kEps;
using quillet_test::kInf;
using quillet_test::kLn2;
using quillet_test::kNaN;
constexpr std::int32_t kMinCount = std::numeric_limits<std::int32_t>::min();

// An output array holds exactly `want`, and nothing was written next to it.
::testing::AssertionResult Holds(const char* what, const OutputArray& got,
                                 const std::vector<double>& want) {
  ::testing::AssertionResult same = SameArray(what, got, want);
  return same ? quillet_test::NothingOutside(what, got) : same;
}

// ------------------------------------------------------------ worked examples

TEST(PreSum, WorkedExamplesAndFactorOrder) {
  struct Case {
    const char* name;
    std::int32_t n, p;
    std::vector<double> x, var_w, w, sums;
  };
  const Case cases[] = {
      // (3 * 3) * 2 * 0.5
      {"one entry", 1, 1, {3}, {0.5}, {2}, {9}},
      // column 0: 1 + 4; column 1: 9 + 16
      {"two columns", 2, 2, {1, 2, 3, 4}, {1, 1}, {1, 1}, {5, 25}},
      // a negative weight contributes negatively: 1 - 4
      {"negative weight", 2, 1, {1, 2}, {1, 1}, {1, -1}, {-3}},
      // w is applied before var_w although it comes after it in the argument
      // list: (1e200 * 1e200) overflows before var_w = 1e-200 could help,
      // while (1e200 * 1e-200) * 1e200 is 1e200.
      {"w before var_w overflows", 1, 1, {1e100}, {1e-200}, {1e200}, {kInf}},
      {"var_w last keeps it finite", 1, 1, {1e100}, {1e200}, {1e-200}, {1e200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputArray sums(static_cast<std::size_t>(c.p));
    pre_sum(c.x.data(), &c.n, &c.p, c.var_w.data(), c.w.data(), sums.data());
    EXPECT_TRUE(Holds("sums", sums, c.sums));
  }
}

TEST(CalcDevBinary, WorkedExample) {
  const double x[] = {0}, y[] = {1}, mu[] = {0.5}, eta[] = {0}, var_w[] = {0.25}, w[] = {1},
               penalty[] = {1};
  const std::int32_t n = 1, p = 1;
  OutputArray resid_w(1), info(1), coef(1), dev(1);
  calc_dev_binary(x, &n, &p, y, mu, eta, var_w, w, resid_w.data(), penalty, info.data(),
                  coef.data(), dev.data());
  EXPECT_TRUE(Holds("resid_w", resid_w, {0.5}));
  EXPECT_TRUE(Holds("info", info, {0.0}));
  EXPECT_TRUE(Holds("coef", coef, {0.0}));
  // t = -0, exp(t) = 1, m = 1/2: dev = -2 log(1/2) = 2 ln 2, to within the
  // ulp that our log may be off at 1/2 (and exp at 0) times a small factor.
  EXPECT_NEAR(dev[0], static_cast<double>(2 * kLn2), 4 * kEps * 2 * kLn2);
  EXPECT_TRUE(quillet_test::NothingOutside("dev", dev));
}

// ------------------------------------------------------- counts of 0 or less

struct Counts {
  std::int32_t n, p;
};

// Pairs with no columns, and pairs with columns but no rows.
const Counts kNoColumns[] = {{4, 0}, {4, -1}, {4, kMinCount}, {0, 0}, {-2, -2}, {kMinCount, 0}};
const Counts kNoRows[] = {{0, 7}, {-1, 7}, {kMinCount, 7}, {0, 1}, {-5, 40}};

std::string Describe(Counts c) {
  return "n = " + std::to_string(c.n) + ", p = " + std::to_string(c.p);
}

// A few observations for the cases that do have rows: (y - mu) * w is easy to
// derive by hand.
const double kY[] = {1, 0, 0.5, 1};
const double kMu[] = {0.25, 0.5, 0.25, 0.75};
const double kW[] = {2, 1, 1, -4};
const double kResid[] = {1.5, -0.5, 0.25, -1};

TEST(EmptyCounts, PreSumWithNoColumnsReadsAndWritesNothing) {
  for (Counts c : kNoColumns) {
    SCOPED_TRACE(Describe(c));
    OutputArray sums(0);
    // Nothing but p is read: every other input, the count n included, is null.
    pre_sum(nullptr, nullptr, &c.p, nullptr, nullptr, sums.data());
    EXPECT_TRUE(Holds("sums", sums, {}));
  }
}

TEST(EmptyCounts, PreSumWithNoRowsWritesPositiveZeros) {
  for (Counts c : kNoRows) {
    SCOPED_TRACE(Describe(c));
    const std::size_t cols = static_cast<std::size_t>(c.p);
    OutputArray sums(cols);
    pre_sum(nullptr, &c.n, &c.p, nullptr, nullptr, sums.data());
    EXPECT_TRUE(Holds("sums", sums, std::vector<double>(cols, +0.0)));
  }
}

TEST(EmptyCounts, CalcDevBinaryWithNoColumnsWritesOnlyTheResiduals) {
  for (Counts c : kNoColumns) {
    SCOPED_TRACE(Describe(c));
    const std::size_t rows = c.n > 0 ? static_cast<std::size_t>(c.n) : 0;
    OutputArray resid_w(rows), info(0), coef(0), dev(0);
    // x, var_w, eta and penalty are not read; y, mu and w only when n > 0.
    const double* y = rows > 0 ? kY : nullptr;
    const double* mu = rows > 0 ? kMu : nullptr;
    const double* w = rows > 0 ? kW : nullptr;
    calc_dev_binary(nullptr, &c.n, &c.p, y, mu, nullptr, nullptr, w, resid_w.data(), nullptr,
                    info.data(), coef.data(), dev.data());
    EXPECT_TRUE(Holds("resid_w", resid_w, std::vector<double>(kResid, kResid + rows)));
    EXPECT_TRUE(Holds("info", info, {}));
    EXPECT_TRUE(Holds("coef", coef, {}));
    EXPECT_TRUE(Holds("dev", dev, {}));
  }
}

TEST(EmptyCounts, CalcDevBinaryWithNoRowsGivesZerosAndThePenaltysSign) {
  // coef = +0 * (1 / (+0 + penalty)): +0 for a positive penalty (infinite
  // ones included), -0 for a negative one, NaN (0 * inf) for a zero of either
  // sign and for NaN. A positive penalty below 1 / DBL_MAX (a subnormal one)
  // has an infinite reciprocal too, so it also gives NaN.
  const double penalties[] = {2.5, -0.5, 0.0, -0.0, kInf, -kInf, kNaN, 1e-300, 1e-310};
  const double coefs[] = {+0.0, -0.0, kNaN, kNaN, +0.0, -0.0, kNaN, +0.0, kNaN};
  constexpr std::size_t kKinds = sizeof penalties / sizeof penalties[0];
  for (Counts c : kNoRows) {
    SCOPED_TRACE(Describe(c));
    const std::size_t cols = static_cast<std::size_t>(c.p);
    std::vector<double> penalty(cols), want_coef(cols);
    for (std::size_t i = 0; i < cols; ++i) {
      penalty[i] = penalties[i % kKinds];
      want_coef[i] = coefs[i % kKinds];
    }
    OutputArray resid_w(0), info(cols), coef(cols), dev(cols);
    // No row is read: x, y, mu, eta, var_w and w are all null.
    calc_dev_binary(nullptr, &c.n, &c.p, nullptr, nullptr, nullptr, nullptr, nullptr,
                    resid_w.data(), penalty.data(), info.data(), coef.data(), dev.data());
    EXPECT_TRUE(Holds("resid_w", resid_w, {}));
    EXPECT_TRUE(Holds("info", info, std::vector<double>(cols, +0.0)));
    EXPECT_TRUE(Holds("coef", coef, want_coef));
    EXPECT_TRUE(Holds("dev", dev, std::vector<double>(cols, +0.0)));
  }
}

// ----------------------------------------------------------------- call order

Outputs RunPreSum(const Problem& pr) {
  Outputs r(pr);
  pre_sum(pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(), r.sums.data());
  return r;
}

Outputs RunCalc(const Problem& pr) {
  Outputs r(pr);
  calc_dev_binary(pr.x.data(), &pr.n, &pr.p, pr.y.data(), pr.mu.data(), pr.eta.data(),
                  pr.var_w.data(), pr.w.data(), r.resid_w.data(), pr.penalty.data(),
                  r.info.data(), r.coef.data(), r.dev.data());
  return r;
}

// ctest runs every test in a process of its own, so the first call here is
// calc_dev_binary before any pre_sum in the process. The problems have a few
// rows on the per-lane scalar path, so that it runs in every call too.
TEST(CallOrder, AnyOrderAndRepetitionGiveTheSameBits) {
  using quillet_test::NaNs;
  const Problem a = quillet_test::MakeProblem(45, 37, 0x0a, quillet_test::Values::kOrdinary);
  const Problem b = quillet_test::MakeProblem(19, 70, 0x0b, quillet_test::Values::kOrdinary);
  const Outputs a1 = RunCalc(a);
  const Outputs sums_a1 = RunPreSum(a);
  const Outputs b1 = RunCalc(b);
  const Outputs sums_b1 = RunPreSum(b);
  const Outputs a2 = RunCalc(a);
  const Outputs a3 = RunCalc(a);
  const Outputs sums_a2 = RunPreSum(a);
  const Outputs b2 = RunCalc(b);
  for (const Outputs* again : {&a2, &a3}) {
    EXPECT_TRUE(SameArray("resid_w", again->resid_w, a1.resid_w, NaNs::kByBits));
    EXPECT_TRUE(SameArray("info", again->info, a1.info, NaNs::kByBits));
    EXPECT_TRUE(SameArray("coef", again->coef, a1.coef, NaNs::kByBits));
    EXPECT_TRUE(SameArray("dev", again->dev, a1.dev, NaNs::kByBits));
  }
  EXPECT_TRUE(SameArray("info vs pre_sum", a1.info, sums_a1.sums));
  EXPECT_TRUE(SameArray("sums again", sums_a2.sums, sums_a1.sums, NaNs::kByBits));
  EXPECT_TRUE(SameArray("info vs pre_sum", b1.info, sums_b1.sums));
  EXPECT_TRUE(SameArray("dev of b again", b2.dev, b1.dev, NaNs::kByBits));
  EXPECT_TRUE(SameArray("coef of b again", b2.coef, b1.coef, NaNs::kByBits));
}

}  // namespace
