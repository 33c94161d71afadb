// The one-lane kernels of tiny calls (kernels.h, one_lane.h): compiled for
// the baseline and, on x86-64, with FMA instructions, in both exp/log
// variants, against the baseline target's kernels: every output of both
// functions bit for bit, on values that take every path of the deviance term
// (the vector cores' range, the special values beyond it, NaN and
// infinities) and on counts of 0.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "kernels.h"
#include "random.h"

namespace {

using quillet_test::SameBits;
using quillet_test::Show;

using quillet_test::Rng;

struct Problem {
  std::size_t n, p;
  std::vector<double> x, y, mu, eta, var_w, w, penalty;
};

// Ordinary values, with a share of rows whose t = -(x coef + eta) leaves the
// vector cores' range [-36, 708] (large |eta|, large x), and NaN, infinities,
// zeros of both signs and subnormals sprinkled in.
Problem MakeProblem(std::size_t n, std::size_t p, Rng& rng) {
  Problem pr{n, p, {}, {}, {}, {}, {}, {}, {}};
  static const double kOdd[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 0x1p-1060, 1e300, -745.5,
                                709.9, 40.0, -40.0};
  auto value = [&](double lo, double hi) {
    return rng.Below(8) == 0 ? kOdd[rng.Below(std::size(kOdd))] : rng.Uniform(lo, hi);
  };
  for (std::size_t k = 0; k < n * p; ++k) pr.x.push_back(value(-3.0, 3.0));
  for (std::size_t j = 0; j < n; ++j) {
    pr.eta.push_back(rng.Below(4) == 0 ? rng.Uniform(-800.0, 800.0) : value(-4.0, 4.0));
    pr.mu.push_back(rng.Uniform(0.0, 1.0));
    pr.y.push_back(rng.Below(6) == 0 ? value(-1.0, 2.0) : static_cast<double>(rng.Below(2)));
    pr.var_w.push_back(value(0.0, 0.25));
    pr.w.push_back(value(0.0, 3.0));
  }
  for (std::size_t i = 0; i < p; ++i) pr.penalty.push_back(value(0.0, 1.0));
  return pr;
}

struct Out {
  std::vector<double> sums, resid_w, info, coef, dev;
};

Out Call(const quillet::KernelSet& kernels, const Problem& pr) {
  Out o{std::vector<double>(pr.p), std::vector<double>(pr.n), std::vector<double>(pr.p),
        std::vector<double>(pr.p), std::vector<double>(pr.p)};
  kernels.pre_sum(pr.x.data(), pr.n, pr.p, pr.var_w.data(), pr.w.data(), o.sums.data());
  kernels.calc_dev_binary(pr.x.data(), pr.n, pr.p, pr.y.data(), pr.mu.data(), pr.eta.data(),
                          pr.var_w.data(), pr.w.data(), o.resid_w.data(), pr.penalty.data(),
                          o.info.data(), o.coef.data(), o.dev.data());
  return o;
}

::testing::AssertionResult Same(const char* what, const std::vector<double>& got,
                                const std::vector<double>& want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!SameBits(got[i], want[i])) {
      return ::testing::AssertionFailure()
             << what << "[" << i << "]: got " << Show(got[i]) << ", want " << Show(want[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

struct Variant {
  const char* name;
  const quillet::KernelSet& (*kernels)();
  bool needs_fma;
  quillet::ExpLog exp_log;
};

const Variant kVariants[] = {
    {"baseline", &quillet::OneLaneKernels<quillet::ExpLog::kOwn>, false, quillet::ExpLog::kOwn},
    {"baseline_libm", &quillet::OneLaneKernels<quillet::ExpLog::kLibm>, false,
     quillet::ExpLog::kLibm},
#if defined(__x86_64__)
    {"fma", &quillet::OneLaneFmaKernels<quillet::ExpLog::kOwn>, true, quillet::ExpLog::kOwn},
    {"fma_libm", &quillet::OneLaneFmaKernels<quillet::ExpLog::kLibm>, true,
     quillet::ExpLog::kLibm},
#endif
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class OneLane : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
#if defined(__x86_64__)
    if (GetParam().needs_fma && !quillet::OneLaneFmaSupported()) {
      GTEST_SKIP() << "this CPU has no FMA instructions";
    }
#endif
  }
};

// Shapes up to 9 x 5 (the kernels' blocks and groups start at 4 and 8), the
// tiny ones the entry points send here among them, and counts of 0.
TEST_P(OneLane, MatchesTheColumnKernels) {
  const quillet::KernelSet& kernels =
      quillet::KernelsFor(quillet::Target::kBaseline, GetParam().exp_log);
  const quillet::KernelSet& one_lane = GetParam().kernels();
  Rng rng(0x0e1a);
  for (int rep = 0; rep < 400; ++rep) {
    for (std::size_t n = 0; n <= 9; ++n) {
      for (std::size_t p = 0; p <= 5; ++p) {
        const Problem pr = MakeProblem(n, p, rng);
        SCOPED_TRACE("n = " + std::to_string(n) + ", p = " + std::to_string(p) + ", repetition " +
                     std::to_string(rep));
        const Out want = Call(kernels, pr);
        const Out got = Call(one_lane, pr);
        ASSERT_TRUE(Same("sums", got.sums, want.sums));
        ASSERT_TRUE(Same("resid_w", got.resid_w, want.resid_w));
        ASSERT_TRUE(Same("info", got.info, want.info));
        ASSERT_TRUE(Same("coef", got.coef, want.coef));
        ASSERT_TRUE(Same("dev", got.dev, want.dev));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, OneLane, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
