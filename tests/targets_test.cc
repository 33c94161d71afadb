// Every target's kernels against the straightforward scalar loop on random
// shapes: the exact outputs bit for bit, the deviance within rounding.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kernels.h"
#include "reference.h"

namespace {

// Runs each instantiated target's pre_sum and calc_dev_binary on 400 seeded random problems and
// compares them with the quillet_ref loops. Each problem is solved three times into separate
// arrays: by the reference, by the target's KernelsForLibm set and by its ordinary set. SameBits
// decides the exact comparisons: any two NaNs match, but 0.0 and -0.0 differ. Only the ordinary
// set's deviance gets a tolerance.
bool SameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;  // payloads are not specified
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class TargetTest : public ::testing::TestWithParam<quillet::Target> {
 protected:
  // A skip in SetUp keeps the test body from running, so no kernel executes instructions this CPU
  // lacks.
  void SetUp() override {
    if (!quillet::TargetSupported(GetParam())) GTEST_SKIP() << "CPU cannot run this target";
  }
};

TEST_P(TargetTest, RandomShapesMatchReference) {
  const quillet::KernelSet& k = quillet::KernelsFor(GetParam());
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> gauss;
  for (int trial = 0; trial < 400; ++trial) {
    // Either size can be 0: n runs from 0 to 69 and p from 0 to 39, which covers empty inputs and
    // leftover elements after full vectors.
    std::int32_t n = static_cast<std::int32_t>(rng() % 70);
    std::int32_t p = static_cast<std::int32_t>(rng() % 40);
    // Each info[i] is a sum of nonnegative terms, so a penalty of 0.5 keeps the divisor in coef at
    // 0.5 or more, even when n is 0.
    std::vector<double> x(static_cast<std::size_t>(n) * p), y(n), mu(n), eta(n), var_w(n), w(n),
        penalty(p, 0.5);
    for (double& v : x) v = gauss(rng);
    for (std::int32_t j = 0; j < n; ++j) {
      eta[j] = 2 * gauss(rng);
      mu[j] = 1 / (1 + std::exp(-eta[j]));
      var_w[j] = mu[j] * (1 - mu[j]);
      w[j] = 1 + static_cast<double>(rng() % 3);
      // Exactly 0.0 or 1.0, since the reference picks the deviance branch with y[j] == 1.0.
      y[j] = static_cast<double>(rng() % 2);
    }
    std::vector<double> sums(p), resid(n), info(p), coef(p), dev(p);
    std::vector<double> r_sums(p), r_resid(n), r_info(p), r_coef(p), r_dev(p);
    quillet_ref::PreSum(x.data(), &n, &p, var_w.data(), w.data(), r_sums.data());
    quillet_ref::CalcDevBinary(x.data(), &n, &p, y.data(), mu.data(), eta.data(), var_w.data(),
                               w.data(), r_resid.data(), penalty.data(), r_info.data(),
                               r_coef.data(), r_dev.data());
    std::vector<double> l_resid(n), l_info(p), l_coef(p), l_dev(p);
    quillet::KernelsForLibm(GetParam())
        .calc_dev_binary(x.data(), n, p, y.data(), mu.data(), eta.data(), var_w.data(), w.data(),
                         l_resid.data(), penalty.data(), l_info.data(), l_coef.data(),
                         l_dev.data());
    k.pre_sum(x.data(), n, p, var_w.data(), w.data(), sums.data());
    k.calc_dev_binary(x.data(), n, p, y.data(), mu.data(), eta.data(), var_w.data(), w.data(),
                      resid.data(), penalty.data(), info.data(), coef.data(), dev.data());
    for (std::int32_t i = 0; i < p; ++i) {
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " n " << n << " p " << p
                                        << " column " << i);
      EXPECT_TRUE(SameBits(sums[i], r_sums[i])) << sums[i] << " vs " << r_sums[i];
      EXPECT_TRUE(SameBits(info[i], r_info[i])) << info[i] << " vs " << r_info[i];
      EXPECT_TRUE(SameBits(coef[i], r_coef[i])) << coef[i] << " vs " << r_coef[i];
      // The bound is relative: a reference of 80 allows 8e-12, and with n = 0 both must be zero.
      EXPECT_NEAR(dev[i], r_dev[i], 1e-13 * std::fabs(r_dev[i]));
      // With the C library's exp and log every output is the reference's.
      EXPECT_TRUE(SameBits(l_info[i], r_info[i]));
      EXPECT_TRUE(SameBits(l_coef[i], r_coef[i]));
      EXPECT_TRUE(SameBits(l_dev[i], r_dev[i])) << l_dev[i] << " vs " << r_dev[i];
    }
    // Outside the column loop, so residuals are checked even when p is 0; the reference fills them
    // before its early return.
    for (std::int32_t j = 0; j < n; ++j) EXPECT_TRUE(SameBits(resid[j], r_resid[j]));
  }
}

INSTANTIATE_TEST_SUITE_P(AllTargets, TargetTest,
                         ::testing::Values(quillet::Target::kBaseline, quillet::Target::kAvx2,
                                           quillet::Target::kAvx512),
                         [](const ::testing::TestParamInfo<quillet::Target>& info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // or underscores.
                           return std::string(quillet::KernelsFor(info.param).name);
                         });

}  // namespace
