// Accuracy and reproducibility of the deviance kernel's exp and log, through
// every target's array entry points (the vector cores plus their scalar path
// for special values).
//
// Accuracy is a table of rows, each a claim the code makes: over an interval
// of inputs, against an independent reference (the C library's long double
// functions or libquadmath's binary128 ones, never this code), the worst error
// stays below a number of ulps and at least a share of results is correctly
// rounded. The error budget behind those numbers is in src/exp_log.h.
// QUILLET_EXP_LOG_SCALE=k draws k times as many random inputs per row, for a
// longer run than the suite's; every row prints what it measured.
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "compare.h"
#include "entries.h"
#include "exp_log_arrays.h"
#include "kernels.h"
#include "random.h"

// The binary128 reference: libquadmath's on x86-64, where long double has a
// 64-bit significand; long double itself where it is binary128 (AArch64).
#if defined(__x86_64__)
#include <quadmath.h>
using Quad = __float128;
inline Quad QuadExp(double x) { return expq(x); }
inline Quad QuadLog(double x) { return logq(x); }
inline Quad QuadAbs(Quad v) { return fabsq(v); }
inline Quad QuadLdexp(Quad v, int e) { return ldexpq(v, e); }
inline Quad QuadFrexp(Quad v, int* e) { return frexpq(v, e); }
#elif LDBL_MANT_DIG == 113
using Quad = long double;
inline Quad QuadExp(double x) { return std::exp(static_cast<long double>(x)); }
inline Quad QuadLog(double x) { return std::log(static_cast<long double>(x)); }
inline Quad QuadAbs(Quad v) { return std::fabs(v); }
inline Quad QuadLdexp(Quad v, int e) { return std::ldexp(v, e); }
inline Quad QuadFrexp(Quad v, int* e) { return std::frexp(v, e); }
#else
#error "no binary128 reference on this architecture"
#endif

namespace {

using quillet::ExpLogSet;
using quillet::Target;
using quillet_test::BitsOf;
using quillet_test::FromBits;

enum class Fn { kExp, kLog };
// How a row draws its inputs: uniformly in value, or uniformly in bit pattern
// (every binade alike; lo and hi of one sign).
enum class Spread { kValue, kBits };
enum class Reference { kLongDouble, kQuad };

struct Row {
  Fn fn;
  const char* what;
  double lo, hi;  // inputs in [lo, hi]; every double there if there are at most `samples`
  Spread spread;
  Reference reference;
  std::size_t samples;
  double max_ulp;      // every result's error is below this
  double min_correct;  // percentage of results correctly rounded, at least
};

// Edge rows: the 4001 doubles centred on a point where the code changes path
// or the result changes range (fewer at DBL_MAX).
struct Around {
  double lo, hi;
  explicit Around(double at) : lo(at), hi(at) {
    for (int i = 0; i < 2000; ++i) {
      lo = std::nextafter(lo, -INFINITY);
      if (std::isfinite(std::nextafter(hi, INFINITY))) hi = std::nextafter(hi, INFINITY);
    }
  }
};

Row Edge(Fn fn, const char* what, double at, double max_ulp, double min_correct) {
  const Around a(at);
  return {fn, what, a.lo, a.hi, Spread::kBits, Reference::kQuad, 4001, max_ulp, min_correct};
}

// The claims. Each threshold keeps a margin over what a run 28 times as long
// (QUILLET_EXP_LOG_SCALE=28, some 40 million inputs, the suite's among them)
// measured: sampling noise cannot fail a share, while a lost correction term
// (the compensated sums, the tables' low parts), which misrounds percents of
// results well within 1 ulp, does. Most references are binary128: a long
// double one, only 11 bits finer than binary64, misjudges the rounding of a
// few results in ten thousand, and of many more near 1, where log's results
// lie close to halfway cases. The long double rows are large ones whose
// thresholds leave room for that.
std::vector<Row> Rows() {
  constexpr Reference kLd = Reference::kLongDouble, kQ = Reference::kQuad;
  constexpr Spread kValue = Spread::kValue, kBits = Spread::kBits;
  constexpr Fn kExp = Fn::kExp, kLog = Fn::kLog;
  return {
      {kExp, "whole domain", -745.2, 709.78, kValue, kQ, 100000, 0.6, 99.3},
      {kExp, "vector core's range", -708.0, 708.0, kValue, kLd, 300000, 0.6, 99.3},
      {kExp, "deviance's range", -40.0, 40.0, kValue, kLd, 300000, 0.6, 99.3},
      {kExp, "small positive", 0x1p-1074, 1.0, kBits, kLd, 50000, 0.55, 99.97},
      {kExp, "small negative", -1.0, -0x1p-1074, kBits, kLd, 50000, 0.55, 99.97},
      {kExp, "subnormal results", -745.2, -708.0, kValue, kQ, 50000, 0.55, 99.95},
      {kExp, "near overflow", 708.0, 709.782712893384, kValue, kLd, 20000, 0.6, 99.1},
      Edge(kExp, "core's upper edge", 708.0, 0.55, 99.4),
      Edge(kExp, "core's lower edge", -708.0, 0.55, 99.6),
      Edge(kExp, "largest finite result", 709.782712893384, 0.52, 99.9),
      Edge(kExp, "smallest normal result", -708.3964185322641, 0.52, 99.9),
      Edge(kExp, "smallest subnormal result", -745.1332191019411, 0.52, 99.9),
      Edge(kExp, "deviance's fast range", -36.0, 0.52, 99.9),
      {kLog, "whole domain", DBL_TRUE_MIN, DBL_MAX, kBits, kQ, 150000, 0.55, 99.99},
      {kLog, "probabilities", 0.0, 1.0, kValue, kQ, 200000, 0.55, 99.95},
      {kLog, "subnormals", DBL_TRUE_MIN, DBL_MIN, kBits, kQ, 50000, 0.52, 99.99},
      {kLog, "near 1, table entries", 0x1.fp-1, 0x1.08p0, kValue, kQ, 100000, 0.6, 99.4},
      {kLog, "near 1, within 2^-20", 1.0 - 0x1p-20, 1.0 + 0x1p-20, kValue, kQ, 50000, 0.52, 99.99},
      {kLog, "near 1, within 2^-45", 1.0 - 0x1p-45, 1.0 + 0x1p-45, kValue, kQ, 50000, 0.52, 99.9},
      Edge(kLog, "1", 1.0, 0.52, 99.9),
      Edge(kLog, "0.5", 0.5, 0.52, 99.9),
      Edge(kLog, "2", 2.0, 0.52, 99.9),
      Edge(kLog, "table entry around 1, lower end", 0x1.f555555555555p-1, 0.55, 98.9),
      Edge(kLog, "table entry around 1, upper end", 0x1.0555555555555p+0, 0.6, 99.1),
      Edge(kLog, "smallest normal", DBL_MIN, 0.52, 99.9),
      Edge(kLog, "largest finite", DBL_MAX, 0.52, 99.9),
  };
}

std::size_t Scale() {
  const char* v = std::getenv("QUILLET_EXP_LOG_SCALE");
  const long k = v == nullptr ? 1 : std::strtol(v, nullptr, 10);
  return k > 1 ? static_cast<std::size_t>(k) : 1;
}

// Doubles in [lo, hi] of one sign, counted through their bit patterns.
std::uint64_t Span(double lo, double hi) {
  return lo >= 0 ? BitsOf(hi) - BitsOf(lo) : BitsOf(lo) - BitsOf(hi);
}

std::vector<double> Inputs(const Row& row, std::uint64_t seed) {
  std::vector<double> v;
  const bool one_sign = row.lo >= 0 || row.hi <= 0;
  if (one_sign && Span(row.lo, row.hi) < row.samples) {
    for (double d = row.lo; d <= row.hi; d = std::nextafter(d, INFINITY)) v.push_back(d);
    return v;
  }
  quillet_test::Rng rng(seed);
  const std::size_t count = row.samples * Scale();
  v.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (row.spread == Spread::kValue) {
      v.push_back(std::fmin(row.hi, rng.Uniform(row.lo, row.hi)));
    } else {
      const double near = row.lo >= 0 ? row.lo : row.hi;  // the end nearer 0
      const std::uint64_t bits = BitsOf(near) + rng.Below(Span(row.lo, row.hi) + 1);
      v.push_back(FromBits(bits));
    }
  }
  return v;
}

// The reference at binary128 or long double precision; its rounding to
// binary64 (done once, correctly, by the conversion) is the correctly rounded
// result, and its distance from a result, in binary64 ulps of the reference
// (2^-1074 below 2^-1022), is that result's error.
struct Exact {
  double rounded;
  long double ulps_from_got;
};

template <class T>
Exact Measure(double got, T ref, T (*fabs_t)(T), T (*ldexp_t)(T, int), T (*frexp_t)(T, int*)) {
  int e = 0;
  frexp_t(fabs_t(ref), &e);
  const T ulp = ldexp_t(static_cast<T>(1), e - 53 < -1074 ? -1074 : e - 53);
  return {static_cast<double>(ref),
          static_cast<long double>(fabs_t(static_cast<T>(got) - ref) / ulp)};
}

long double FabsL(long double v) { return std::fabs(v); }
long double LdexpL(long double v, int e) { return std::ldexp(v, e); }
long double FrexpL(long double v, int* e) { return std::frexp(v, e); }

struct ReferenceValues {
  std::vector<long double> ld;
  std::vector<Quad> quad;
};

ReferenceValues ReferenceOf(const Row& row, const std::vector<double>& in) {
  ReferenceValues r;
  for (double x : in) {
    if (row.reference == Reference::kQuad) {
      r.quad.push_back(row.fn == Fn::kExp ? QuadExp(x) : QuadLog(x));
    } else {
      r.ld.push_back(row.fn == Fn::kExp ? std::exp(static_cast<long double>(x))
                                        : std::log(static_cast<long double>(x)));
    }
  }
  return r;
}

Exact MeasureAt(const ReferenceValues& r, std::size_t i, double got) {
  if (!r.quad.empty()) {
    return Measure<Quad>(got, r.quad[i], QuadAbs, QuadLdexp, QuadFrexp);
  }
  return Measure<long double>(got, r.ld[i], FabsL, LdexpL, FrexpL);
}

std::string RowName(const Row& row) {
  std::string name = std::string(row.fn == Fn::kExp ? "exp_" : "log_") + row.what;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

const ExpLogSet& SetOf(Target t) { return quillet::ExpLogFor(t); }

// Parameterised by the row's index, which also seeds its inputs.
class Accuracy : public ::testing::TestWithParam<std::size_t> {};

std::vector<std::size_t> RowIndices() {
  std::vector<std::size_t> v(Rows().size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

TEST_P(Accuracy, WorstErrorAndShareCorrectlyRounded) {
  const Row row = Rows()[GetParam()];
  const std::uint64_t seed = GetParam();
  const std::vector<double> in = Inputs(row, seed);
  const ReferenceValues ref = ReferenceOf(row, in);
  for (Target t : quillet_test::AllTargets()) {
    if (!quillet::TargetSupported(t)) continue;
    const ExpLogSet& set = SetOf(t);
    SCOPED_TRACE(set.name);
    std::vector<double> out(in.size(), quillet_test::SentinelNaN());
    (row.fn == Fn::kExp ? set.exp_array : set.log_array)(in.data(), in.size(), out.data());
    long double worst = 0;
    double worst_input = 0;
    std::size_t checked = 0, correct = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const Exact e = MeasureAt(ref, i, out[i]);
      if (!std::isfinite(e.rounded)) continue;  // overflow: the special-value test's
      ++checked;
      correct += BitsOf(out[i]) == BitsOf(e.rounded);
      if (!(e.ulps_from_got <= worst)) {  // a NaN result counts as the worst
        worst = std::isnan(e.ulps_from_got) ? INFINITY : e.ulps_from_got;
        worst_input = in[i];
      }
    }
    ASSERT_GT(checked, 0u);
    const double share = 100.0 * static_cast<double>(correct) / static_cast<double>(checked);
    std::printf("%-40s %-7s %9zu inputs: worst %.4Lf ulp at %a, %.4f%% correctly rounded\n",
                RowName(row).c_str(), set.name, checked, worst, worst_input, share);
    EXPECT_LT(worst, static_cast<long double>(row.max_ulp))
        << "at " << quillet_test::Show(worst_input);
    EXPECT_GE(share, row.min_correct);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Accuracy, ::testing::ValuesIn(RowIndices()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return RowName(Rows()[info.param]);
                         });

// Special values come out exactly as the C library gives them: same class,
// same sign, and the same value where it is exact (0, infinities, the
// smallest subnormal, the largest finite result); other results within an ulp.
TEST(ExpLogSpecialValues, MatchTheCLibraryOnEveryTarget) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> exp_in = {nan,
                                      -nan,
                                      inf,
                                      -inf,
                                      0.0,
                                      -0.0,
                                      709.782712893384,  // largest finite result
                                      std::nextafter(709.782712893384, inf),
                                      710.0,
                                      1e300,
                                      -1e300,
                                      -745.2,  // rounds to +0
                                      -745.1,  // rounds to the smallest subnormal
                                      -740.0,
                                      DBL_MIN,
                                      -DBL_TRUE_MIN};
  const std::vector<double> log_in = {nan,     -nan,     inf, -inf,         0.0,     -0.0,
                                      -1.0,    -DBL_MIN, 1.0, DBL_TRUE_MIN, DBL_MIN, DBL_MAX,
                                      -DBL_TRUE_MIN};
  struct Case {
    Fn fn;
    const std::vector<double>* in;
    double (*libc)(double);
  };
  const Case cases[] = {{Fn::kExp, &exp_in, [](double v) { return std::exp(v); }},
                        {Fn::kLog, &log_in, [](double v) { return std::log(v); }}};
  for (Target t : quillet_test::AllTargets()) {
    if (!quillet::TargetSupported(t)) continue;
    const ExpLogSet& set = SetOf(t);
    for (const Case& c : cases) {
      std::vector<double> out(c.in->size(), quillet_test::SentinelNaN());
      (c.fn == Fn::kExp ? set.exp_array : set.log_array)(c.in->data(), c.in->size(), out.data());
      for (std::size_t i = 0; i < c.in->size(); ++i) {
        const double x = (*c.in)[i];
        const double want = c.libc(x);
        SCOPED_TRACE(::testing::Message() << set.name << ": " << (c.fn == Fn::kExp ? "exp" : "log")
                                          << "(" << quillet_test::Show(x) << ")");
        ASSERT_FALSE(quillet_test::IsSentinel(out[i])) << "never written";
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(out[i])) << out[i];
        } else if (want == 0.0 || std::isinf(want) || want == DBL_TRUE_MIN || want == DBL_MAX) {
          EXPECT_EQ(BitsOf(out[i]), BitsOf(want)) << out[i] << " vs " << want;
        } else {
          const long double ref = c.fn == Fn::kExp ? std::exp(static_cast<long double>(x))
                                                   : std::log(static_cast<long double>(x));
          EXPECT_LT(Measure<long double>(out[i], ref, FabsL, LdexpL, FrexpL).ulps_from_got, 1.0L)
              << out[i];
        }
      }
    }
  }
}

// Same input, same bits, whatever the vector width and wherever the value sits
// in the array (vector body, masked tail, or scalar special path).
TEST(ExpLogReproducibility, IdenticalBitsOnEveryTargetAndPosition) {
  // Every tenth input of every row, special values added: all their kinds of
  // values, at a size that stays quick under the sanitizers.
  std::vector<double> in = {NAN, -NAN, INFINITY, -INFINITY, 0.0, -0.0, 710.0, -746.0, -1.0};
  const std::vector<Row> rows = Rows();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<double> row_in = Inputs(rows[r], r);
    for (std::size_t i = r % 10; i < row_in.size(); i += 10) in.push_back(row_in[i]);
  }
  const ExpLogSet& base = SetOf(Target::kBaseline);
  std::vector<double> want_exp(in.size()), want_log(in.size());
  base.exp_array(in.data(), in.size(), want_exp.data());
  base.log_array(in.data(), in.size(), want_log.data());
  for (Target t : quillet_test::AllTargets()) {
    if (!quillet::TargetSupported(t)) continue;
    const ExpLogSet& set = SetOf(t);
    // Every offset into the array and several lengths mod 8 put each value in
    // a different lane, and some in a partial last vector.
    for (std::size_t offset = 0; offset < 9; ++offset) {
      SCOPED_TRACE(::testing::Message() << set.name << ", offset " << offset);
      const std::size_t count = in.size() - offset - (offset * 5) % 8;
      std::vector<double> got_exp(count, quillet_test::SentinelNaN()),
          got_log(count, quillet_test::SentinelNaN());
      set.exp_array(in.data() + offset, count, got_exp.data());
      set.log_array(in.data() + offset, count, got_log.data());
      EXPECT_TRUE(quillet_test::SameArray("exp", got_exp.data(), want_exp.data() + offset, count));
      EXPECT_TRUE(quillet_test::SameArray("log", got_log.data(), want_log.data() + offset, count));
    }
  }
}

}  // namespace
