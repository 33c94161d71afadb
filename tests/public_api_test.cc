// The two exported functions through quillet.h, called as a C or C++ host
// calls them: the worked examples, counts of 0 or less, IEEE special values
// through every formula, and call order.
//
// The special-value table also runs through every target's kernels (both
// variants) and through the reference loop itself, which checks the hand
// derivations against the oracle as much as the kernels against them.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "kernels.h"
#include "quillet.h"
#include "reference.h"

namespace {

constexpr double kEps = 0x1p-52;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr long double kLn2 = 0.693147180559945309417232121458176568L;
constexpr std::int32_t kMinCount = std::numeric_limits<std::int32_t>::min();


using quillet_test::Show;
using quillet_test::SameBits;

// A quiet NaN with a payload that no arithmetic on these inputs produces:
// what an output element holds until the library writes it.
double Canary() {
  const std::uint64_t bits = 0x7ff8dead5afe0badu;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

bool IsCanary(double v) {
  const double c = Canary();
  return std::memcmp(&v, &c, sizeof v) == 0;
}

// Same bits (NaNs by class), and actually written: an element left as the
// canary would otherwise pass for an expected NaN.
::testing::AssertionResult BitsEqual(const char* what, std::size_t i, double got, double want) {
  if (SameBits(got, want) && !IsCanary(got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << what << "[" << i << "]: got " << Show(got) << (IsCanary(got) ? " (never written)" : "")
         << ", want " << Show(want);
}

// An output array of `size` elements followed by canaries; all canaries
// before the call.
struct Canaried {
  static constexpr std::size_t kTail = 8;
  explicit Canaried(std::size_t size) : size(size), buf(size + kTail, Canary()) {}
  double* data() { return buf.data(); }
  double operator[](std::size_t i) const { return buf[i]; }
  // Whether every element from `from` to the end of the tail is untouched.
  ::testing::AssertionResult UntouchedFrom(const char* what, std::size_t from) const {
    for (std::size_t k = from; k < buf.size(); ++k) {
      if (!IsCanary(buf[k])) {
        return ::testing::AssertionFailure()
               << what << " (" << size << " elements) written at index " << k << ": "
               << Show(buf[k]);
      }
    }
    return ::testing::AssertionSuccess();
  }
  std::size_t size;
  std::vector<double> buf;
};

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
    Canaried sums(static_cast<std::size_t>(c.p));
    pre_sum(c.x.data(), &c.n, &c.p, c.var_w.data(), c.w.data(), sums.data());
    for (std::size_t i = 0; i < c.sums.size(); ++i) {
      EXPECT_TRUE(BitsEqual("sums", i, sums[i], c.sums[i]));
    }
    EXPECT_TRUE(sums.UntouchedFrom("sums", sums.size));
  }
}

TEST(CalcDevBinary, WorkedExample) {
  const double x[] = {0}, y[] = {1}, mu[] = {0.5}, eta[] = {0}, var_w[] = {0.25}, w[] = {1},
               penalty[] = {1};
  const std::int32_t n = 1, p = 1;
  Canaried resid_w(1), info(1), coef(1), dev(1);
  calc_dev_binary(x, &n, &p, y, mu, eta, var_w, w, resid_w.data(), penalty, info.data(),
                  coef.data(), dev.data());
  EXPECT_TRUE(BitsEqual("resid_w", 0, resid_w[0], 0.5));
  EXPECT_TRUE(BitsEqual("info", 0, info[0], 0.0));
  EXPECT_TRUE(BitsEqual("coef", 0, coef[0], 0.0));
  // t = -0, exp(t) = 1, m = 1/2: dev = -2 log(1/2) = 2 ln 2, to within the
  // ulp that our log may be off at 1/2 (and exp at 0) times a small factor.
  EXPECT_NEAR(dev[0], static_cast<double>(2 * kLn2), 4 * kEps * 2 * kLn2);
  for (const Canaried* out : {&resid_w, &info, &coef, &dev}) {
    EXPECT_TRUE(out->UntouchedFrom("output", 1));
  }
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
    Canaried sums(0);
    // Nothing but p is read: every other input, the count n included, is null.
    pre_sum(nullptr, nullptr, &c.p, nullptr, nullptr, sums.data());
    EXPECT_TRUE(sums.UntouchedFrom("sums", 0));
  }
}

TEST(EmptyCounts, PreSumWithNoRowsWritesPositiveZeros) {
  for (Counts c : kNoRows) {
    SCOPED_TRACE(Describe(c));
    Canaried sums(static_cast<std::size_t>(c.p));
    pre_sum(nullptr, &c.n, &c.p, nullptr, nullptr, sums.data());
    for (std::size_t i = 0; i < sums.size; ++i) EXPECT_TRUE(BitsEqual("sums", i, sums[i], +0.0));
    EXPECT_TRUE(sums.UntouchedFrom("sums", sums.size));
  }
}

TEST(EmptyCounts, CalcDevBinaryWithNoColumnsWritesOnlyTheResiduals) {
  for (Counts c : kNoColumns) {
    SCOPED_TRACE(Describe(c));
    const std::size_t rows = c.n > 0 ? static_cast<std::size_t>(c.n) : 0;
    Canaried resid_w(rows), info(0), coef(0), dev(0);
    // x, var_w, eta and penalty are not read; y, mu and w only when n > 0.
    const double* y = rows > 0 ? kY : nullptr;
    const double* mu = rows > 0 ? kMu : nullptr;
    const double* w = rows > 0 ? kW : nullptr;
    calc_dev_binary(nullptr, &c.n, &c.p, y, mu, nullptr, nullptr, w, resid_w.data(), nullptr,
                    info.data(), coef.data(), dev.data());
    for (std::size_t j = 0; j < rows; ++j) {
      EXPECT_TRUE(BitsEqual("resid_w", j, resid_w[j], kResid[j]));
    }
    EXPECT_TRUE(resid_w.UntouchedFrom("resid_w", rows));
    EXPECT_TRUE(info.UntouchedFrom("info", 0));
    EXPECT_TRUE(coef.UntouchedFrom("coef", 0));
    EXPECT_TRUE(dev.UntouchedFrom("dev", 0));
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
    std::vector<double> penalty(cols);
    for (std::size_t i = 0; i < cols; ++i) penalty[i] = penalties[i % kKinds];
    Canaried resid_w(0), info(cols), coef(cols), dev(cols);
    // No row is read: x, y, mu, eta, var_w and w are all null.
    calc_dev_binary(nullptr, &c.n, &c.p, nullptr, nullptr, nullptr, nullptr, nullptr,
                    resid_w.data(), penalty.data(), info.data(), coef.data(), dev.data());
    EXPECT_TRUE(resid_w.UntouchedFrom("resid_w", 0));
    for (std::size_t i = 0; i < cols; ++i) {
      EXPECT_TRUE(BitsEqual("info", i, info[i], +0.0));
      EXPECT_TRUE(BitsEqual("coef", i, coef[i], coefs[i % kKinds]));
      EXPECT_TRUE(BitsEqual("dev", i, dev[i], +0.0));
    }
    EXPECT_TRUE(info.UntouchedFrom("info", cols));
    EXPECT_TRUE(coef.UntouchedFrom("coef", cols));
    EXPECT_TRUE(dev.UntouchedFrom("dev", cols));
  }
}

// ---------------------------------------------------------- special values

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
    ok = SameBits(got, w) && !IsCanary(got);
  } else {
    ok = std::fabs(static_cast<long double>(got) - want) <= 32 * kEps * std::fabs(want);
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "dev[" << i << "]: got " << Show(got) << ", want "
                                       << Show(w);
}

// What runs a case: the exported functions, the reference loop, or one
// target's kernel set.
struct Impl {
  std::string name;
  enum Kind { kExported, kReference, kKernels } kind;
  const quillet::KernelSet* kernels;

  void PreSum(const double* x, std::int32_t n, std::int32_t p, const double* var_w,
              const double* w, double* sums) const {
    switch (kind) {
      case kExported:
        return pre_sum(x, &n, &p, var_w, w, sums);
      case kReference:
        return quillet_ref::PreSum(x, &n, &p, var_w, w, sums);
      case kKernels:
        return kernels->pre_sum(x, static_cast<std::size_t>(n), static_cast<std::size_t>(p),
                                var_w, w, sums);
    }
  }
  void CalcDevBinary(const double* x, std::int32_t n, std::int32_t p, const double* y,
                     const double* mu, const double* eta, const double* var_w, const double* w,
                     double* resid_w, const double* penalty, double* info, double* coef,
                     double* dev) const {
    switch (kind) {
      case kExported:
        return calc_dev_binary(x, &n, &p, y, mu, eta, var_w, w, resid_w, penalty, info, coef,
                               dev);
      case kReference:
        return quillet_ref::CalcDevBinary(x, &n, &p, y, mu, eta, var_w, w, resid_w, penalty,
                                          info, coef, dev);
      case kKernels:
        return kernels->calc_dev_binary(x, static_cast<std::size_t>(n),
                                        static_cast<std::size_t>(p), y, mu, eta, var_w, w,
                                        resid_w, penalty, info, coef, dev);
    }
  }
};

void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }

std::vector<Impl> Impls() {
  std::vector<Impl> impls = {{"exported", Impl::kExported, nullptr},
                             {"reference", Impl::kReference, nullptr}};
  for (quillet::Target t :
       {quillet::Target::kBaseline, quillet::Target::kAvx2, quillet::Target::kAvx512}) {
    if (!quillet::TargetSupported(t)) continue;
    for (const quillet::KernelSet* k : {&quillet::KernelsFor(t), &quillet::KernelsForLibm(t)}) {
      std::string name = k->name;
      for (char& ch : name) {
        if (ch == '+') ch = '_';
      }
      impls.push_back({name, Impl::kKernels, k});
    }
  }
  return impls;
}

class SpecialValues : public ::testing::TestWithParam<Impl> {};

// Each case as one column, and as 37 equal columns (a full panel of the
// widest target and a partial one after it).
TEST_P(SpecialValues, FollowIeeeThroughEveryFormula) {
  const Impl& impl = GetParam();
  for (const SpecialCase& c : kSpecialCases) {
    for (std::int32_t p : {1, 37}) {
      SCOPED_TRACE(std::string(c.name) + ", p = " + std::to_string(p));
      const std::int32_t n = static_cast<std::int32_t>(c.rows.size());
      std::vector<double> x, y, mu, eta, var_w, w;
      for (const Row& r : c.rows) {
        y.push_back(r.y);
        mu.push_back(r.mu);
        eta.push_back(r.eta);
        var_w.push_back(r.var_w);
        w.push_back(r.w);
      }
      for (std::int32_t i = 0; i < p; ++i) {
        for (const Row& r : c.rows) x.push_back(r.x);
      }
      const std::vector<double> penalty(static_cast<std::size_t>(p), c.penalty);
      std::vector<double> sums(p, Canary()), resid_w(n, Canary()), info(p, Canary()),
          coef(p, Canary()), dev(p, Canary());
      impl.PreSum(x.data(), n, p, var_w.data(), w.data(), sums.data());
      impl.CalcDevBinary(x.data(), n, p, y.data(), mu.data(), eta.data(), var_w.data(), w.data(),
                         resid_w.data(), penalty.data(), info.data(), coef.data(), dev.data());
      for (std::size_t j = 0; j < c.resid_w.size(); ++j) {
        EXPECT_TRUE(BitsEqual("resid_w", j, resid_w[j], c.resid_w[j]));
      }
      for (std::size_t i = 0; i < static_cast<std::size_t>(p); ++i) {
        EXPECT_TRUE(BitsEqual("sums", i, sums[i], c.info));
        EXPECT_TRUE(BitsEqual("info", i, info[i], c.info));
        EXPECT_TRUE(BitsEqual("coef", i, coef[i], c.coef));
        EXPECT_TRUE(DevIs(i, dev[i], c.dev));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, SpecialValues, ::testing::ValuesIn(Impls()),
                         [](const ::testing::TestParamInfo<Impl>& info) {
                           return info.param.name;
                         });

// ----------------------------------------------------------------- call order

// A problem with ordinary values and a few special ones (so that the
// per-lane scalar path runs too), deterministic without a generator.
struct Problem {
  std::int32_t n, p;
  std::vector<double> x, y, mu, eta, var_w, w, penalty;
};

Problem MakeProblem(std::int32_t n, std::int32_t p, double phase) {
  Problem pr{n, p, {}, {}, {}, {}, {}, {}, {}};
  for (std::int32_t j = 0; j < n; ++j) {
    const double eta = 2 * std::sin(phase + 0.37 * j);
    pr.eta.push_back(j % 11 == 5 ? 40.0 : j % 13 == 7 ? -709.7 : eta);
    pr.mu.push_back(1 / (1 + std::exp(-eta)));
    pr.var_w.push_back(pr.mu.back() * (1 - pr.mu.back()));
    pr.w.push_back(1 + j % 3);
    pr.y.push_back(j % 3 == 0 ? 1.0 : 0.0);
  }
  for (std::int32_t i = 0; i < p; ++i) {
    pr.penalty.push_back(0.5 + 0.01 * i);
    for (std::int32_t j = 0; j < n; ++j) {
      pr.x.push_back((i * 7 + j) % 17 == 3 ? kNaN : std::cos(phase * i + 0.11 * j) * 1.5);
    }
  }
  return pr;
}

struct Results {
  std::vector<double> sums, resid_w, info, coef, dev;
};

Results RunPreSum(const Problem& pr) {
  Results r;
  r.sums.assign(pr.p, Canary());
  pre_sum(pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(), r.sums.data());
  return r;
}

Results RunCalc(const Problem& pr) {
  Results r;
  r.resid_w.assign(pr.n, Canary());
  r.info.assign(pr.p, Canary());
  r.coef.assign(pr.p, Canary());
  r.dev.assign(pr.p, Canary());
  calc_dev_binary(pr.x.data(), &pr.n, &pr.p, pr.y.data(), pr.mu.data(), pr.eta.data(),
                  pr.var_w.data(), pr.w.data(), r.resid_w.data(), pr.penalty.data(),
                  r.info.data(), r.coef.data(), r.dev.data());
  return r;
}

::testing::AssertionResult SameArrays(const char* what, const std::vector<double>& got,
                                      const std::vector<double>& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << what << ": sizes differ";
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!SameBits(got[i], want[i]) || IsCanary(got[i])) {
      return ::testing::AssertionFailure()
             << what << "[" << i << "]: got " << Show(got[i]) << ", want " << Show(want[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// ctest runs every test in a process of its own, so the first call here is
// calc_dev_binary before any pre_sum in the process.
TEST(CallOrder, AnyOrderAndRepetitionGiveTheSameBits) {
  const Problem a = MakeProblem(45, 37, 0.3);
  const Problem b = MakeProblem(19, 70, 1.7);
  const Results a1 = RunCalc(a);
  const Results sums_a1 = RunPreSum(a);
  const Results b1 = RunCalc(b);
  const Results sums_b1 = RunPreSum(b);
  const Results a2 = RunCalc(a);
  const Results a3 = RunCalc(a);
  const Results sums_a2 = RunPreSum(a);
  const Results b2 = RunCalc(b);
  for (const Results* again : {&a2, &a3}) {
    EXPECT_TRUE(SameArrays("resid_w", again->resid_w, a1.resid_w));
    EXPECT_TRUE(SameArrays("info", again->info, a1.info));
    EXPECT_TRUE(SameArrays("coef", again->coef, a1.coef));
    EXPECT_TRUE(SameArrays("dev", again->dev, a1.dev));
  }
  EXPECT_TRUE(SameArrays("info vs pre_sum", a1.info, sums_a1.sums));
  EXPECT_TRUE(SameArrays("sums again", sums_a2.sums, sums_a1.sums));
  EXPECT_TRUE(SameArrays("info vs pre_sum", b1.info, sums_b1.sums));
  EXPECT_TRUE(SameArrays("dev of b again", b2.dev, b1.dev));
  EXPECT_TRUE(SameArrays("coef of b again", b2.coef, b1.coef));
}

}  // namespace
