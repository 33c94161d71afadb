// Accuracy and reproducibility of the deviance kernel's exp and log, through
// every target's array entry points (the vector cores plus their scalar path
// for special values), against long double references and the C library.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exp_log_arrays.h"
#include "kernels.h"

namespace {

using quillet::ExpLogSet;
using quillet::Target;

double FromBits(std::uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

std::uint64_t ToBits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// Error of `got` in units in the last place of the exact value `ref` (binary64
// ulps, subnormal spacing below 2^-1022).
long double UlpError(double got, long double ref) {
  int e = 0;
  std::frexp(std::fabs(ref), &e);
  const long double ulp = std::ldexp(1.0L, std::max(e - 53, -1074));
  return std::fabs(static_cast<long double>(got) - ref) / ulp;
}

struct Accuracy {
  long double max_ulp = 0;
  double worst_input = 0;
  std::size_t misrounded = 0;
  std::size_t finite = 0;
};

// Compares finite results with the reference; non-finite references must be
// matched exactly in class by the C library's own result.
Accuracy Measure(const std::vector<double>& in, const std::vector<double>& out,
                 long double (*ref)(long double)) {
  Accuracy a;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const long double r = ref(static_cast<long double>(in[i]));
    const double rounded = static_cast<double>(r);
    if (!std::isfinite(rounded)) continue;  // checked by the special-value tests
    ++a.finite;
    const long double err = UlpError(out[i], r);
    if (err > a.max_ulp) {
      a.max_ulp = err;
      a.worst_input = in[i];
    }
    if (out[i] != rounded) ++a.misrounded;
  }
  return a;
}

std::vector<double> ExpInputs() {
  std::mt19937_64 rng(7);
  std::vector<double> v;
  std::uniform_real_distribution<double> whole(-746.0, 710.0);
  for (int i = 0; i < 400000; ++i) v.push_back(whole(rng));
  // Where the deviance kernel spends its time, and around 0.
  std::uniform_real_distribution<double> typical(-40.0, 40.0);
  for (int i = 0; i < 400000; ++i) v.push_back(typical(rng));
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int i = 0; i < 100000; ++i) v.push_back(std::ldexp(unit(rng), -static_cast<int>(rng() % 1080)));
  // The edges of the fast range, overflow and the subnormal results.
  for (double edge : {708.0, -708.0, 709.782712893384, -708.3964185322641, -745.1332191019411,
                      -744.4400719213812, 36.0, -36.0}) {
    double d = edge;
    for (int i = 0; i < 2000; ++i) d = std::nextafter(d, -INFINITY);
    for (int i = 0; i < 4000; ++i, d = std::nextafter(d, INFINITY)) v.push_back(d);
  }
  std::uniform_real_distribution<double> subnormal_range(-745.2, -708.0);
  for (int i = 0; i < 100000; ++i) v.push_back(subnormal_range(rng));
  return v;
}

std::vector<double> LogInputs() {
  std::mt19937_64 rng(11);
  std::vector<double> v;
  // Every positive finite binary64, subnormals included, by its bit pattern.
  for (int i = 0; i < 400000; ++i) {
    const std::uint64_t bits = rng() % 0x7ff0000000000000u;
    v.push_back(FromBits(bits == 0 ? 1 : bits));
  }
  // The deviance kernel's own range: probabilities in (0, 1].
  std::uniform_real_distribution<double> prob(0.0, 1.0);
  for (int i = 0; i < 400000; ++i) v.push_back(prob(rng));
  // Near 1 from both sides, where log is small and cancellation bites.
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int i = 0; i < 200000; ++i) {
    v.push_back(1.0 + std::ldexp(unit(rng), -static_cast<int>(1 + rng() % 60)));
  }
  for (double edge : {1.0, 0.5, 2.0, 0.979166666666666, 1.0208333333333333, DBL_MIN, DBL_MAX}) {
    double d = edge;
    for (int i = 0; i < 2000; ++i) d = std::nextafter(d, 0.0);
    for (int i = 0; i < 4000; ++i, d = std::nextafter(d, INFINITY)) {
      if (std::isfinite(d)) v.push_back(d);
    }
  }
  return v;
}

long double RefExp(long double x) { return std::exp(x); }
long double RefLog(long double x) { return std::log(x); }

std::vector<Target> SupportedTargets() {
  std::vector<Target> targets;
  for (Target t : {Target::kBaseline, Target::kAvx2, Target::kAvx512}) {
    if (quillet::TargetSupported(t)) targets.push_back(t);
  }
  return targets;
}

class ExpLogTest : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    if (!quillet::TargetSupported(GetParam())) GTEST_SKIP() << "CPU cannot run this target";
  }
  const ExpLogSet& kernels() const { return quillet::ExpLogFor(GetParam()); }
};

// Within 1 ulp everywhere is the promise. Misrounding more than a few percent
// of results would mean a lost correction term (the compensated sums, the
// table's low parts), even while the 1-ulp bound still holds.
void ExpectWithinOneUlp(void (*fn)(const double*, std::size_t, double*),
                        const std::vector<double>& in, long double (*ref)(long double)) {
  std::vector<double> out(in.size());
  fn(in.data(), in.size(), out.data());
  const Accuracy a = Measure(in, out, ref);
  EXPECT_LT(a.max_ulp, 1.0L) << "worst input " << std::hexfloat << a.worst_input;
  EXPECT_LT(static_cast<double>(a.misrounded) / a.finite, 0.02);
  ::testing::Test::RecordProperty("max_ulp", std::to_string(static_cast<double>(a.max_ulp)));
}

TEST_P(ExpLogTest, ExpWithinOneUlp) { ExpectWithinOneUlp(kernels().exp_array, ExpInputs(), RefExp); }

TEST_P(ExpLogTest, LogWithinOneUlp) { ExpectWithinOneUlp(kernels().log_array, LogInputs(), RefLog); }

// Special values come out exactly as the C library gives them: same class,
// same sign, and the same value where it is exact (0, infinities, the
// smallest subnormal, the largest finite result).
TEST_P(ExpLogTest, SpecialValuesMatchTheCLibrary) {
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
  const std::vector<double> log_in = {nan,     -nan,   inf, -inf,    0.0,         -0.0,
                                      -1.0,    -DBL_MIN, 1.0, DBL_TRUE_MIN, DBL_MIN, DBL_MAX,
                                      -DBL_TRUE_MIN};
  struct Case {
    const char* name;
    const std::vector<double>* in;
    void (*fn)(const double*, std::size_t, double*);
    double (*libc)(double);
    long double (*exact)(long double);
  };
  const Case cases[] = {
      {"exp", &exp_in, kernels().exp_array, [](double v) { return std::exp(v); }, RefExp},
      {"log", &log_in, kernels().log_array, [](double v) { return std::log(v); }, RefLog}};
  for (const Case& c : cases) {
    std::vector<double> out(c.in->size());
    c.fn(c.in->data(), c.in->size(), out.data());
    for (std::size_t i = 0; i < c.in->size(); ++i) {
      const double want = c.libc((*c.in)[i]);
      SCOPED_TRACE(::testing::Message() << c.name << "(" << std::hexfloat << (*c.in)[i] << ")");
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(out[i])) << out[i];
      } else if (want == 0.0 || std::isinf(want) || want == DBL_TRUE_MIN || want == DBL_MAX) {
        EXPECT_EQ(ToBits(out[i]), ToBits(want)) << out[i] << " vs " << want;
      } else {
        EXPECT_LT(UlpError(out[i], c.exact((*c.in)[i])), 1.0L) << out[i];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTargets, ExpLogTest,
                         ::testing::Values(Target::kBaseline, Target::kAvx2, Target::kAvx512),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(quillet::ExpLogFor(info.param).name);
                         });

// Same input, same bits, whatever the vector width and wherever the value sits
// in the array (vector body, masked tail, or scalar special path).
TEST(ExpLogReproducibility, IdenticalBitsOnEveryTargetAndPosition) {
  // Every tenth input of both families: all their kinds of values, at a size
  // that stays quick under the sanitizers.
  std::vector<double> in;
  for (const std::vector<double>& family : {ExpInputs(), LogInputs()}) {
    for (std::size_t i = 0; i < family.size(); i += 10) in.push_back(family[i]);
  }
  const ExpLogSet& base = quillet::ExpLogFor(Target::kBaseline);
  std::vector<double> want_exp(in.size()), want_log(in.size());
  base.exp_array(in.data(), in.size(), want_exp.data());
  base.log_array(in.data(), in.size(), want_log.data());
  for (Target t : SupportedTargets()) {
    const ExpLogSet& k = quillet::ExpLogFor(t);
    // Every offset into the array and several lengths mod 8 put each value in
    // a different lane, and some in a partial last vector.
    for (std::size_t offset = 0; offset < 9; ++offset) {
      const std::size_t count = in.size() - offset - (offset * 5) % 8;
      std::vector<double> got_exp(count), got_log(count);
      k.exp_array(in.data() + offset, count, got_exp.data());
      k.log_array(in.data() + offset, count, got_log.data());
      std::size_t exp_diff = 0, log_diff = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const bool exp_nan = std::isnan(got_exp[i]) && std::isnan(want_exp[i + offset]);
        const bool log_nan = std::isnan(got_log[i]) && std::isnan(want_log[i + offset]);
        exp_diff += !exp_nan && ToBits(got_exp[i]) != ToBits(want_exp[i + offset]);
        log_diff += !log_nan && ToBits(got_log[i]) != ToBits(want_log[i + offset]);
      }
      EXPECT_EQ(exp_diff, 0u) << k.name << " offset " << offset;
      EXPECT_EQ(log_diff, 0u) << k.name << " offset " << offset;
    }
  }
}

}  // namespace
