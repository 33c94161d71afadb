// Which kernels the exported functions run: the widest target of this build
// that the CPU runs, chosen on every call. The choice is printed, and when
// QUILLET_EXPECT_TARGET names a target (CI sets it for each CPU it emulates),
// it must be that one. On AArch64 with SVE, each thread's own vector length
// decides: a thread that changes it (prctl PR_SVE_SET_VL) gets the kernel of
// its new length, or NEON for a length without one, and correct results.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__aarch64__)
#include <sys/auxv.h>
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include "bits.h"
#include "kernels.h"
#include "quillet.h"

namespace {

const char* NameOf(quillet::Target t) { return quillet::KernelsFor(t).name; }

TEST(TargetChoice, TheWidestTargetThisCpuRuns) {
  const quillet::Target best = quillet::BestTarget();
  std::printf("exported functions use: %s\n", NameOf(best));
  ::testing::Test::RecordProperty("exported_target", NameOf(best));
  EXPECT_TRUE(quillet::TargetSupported(best)) << NameOf(best);
  // kBuiltTargets runs from the narrowest to the widest.
  quillet::Target widest = quillet::Target::kBaseline;
  for (quillet::Target t : quillet::kBuiltTargets) {
    if (quillet::TargetSupported(t)) widest = t;
  }
  EXPECT_EQ(NameOf(best), std::string(NameOf(widest)));
  if (const char* expected = std::getenv("QUILLET_EXPECT_TARGET")) {
    EXPECT_EQ(NameOf(best), std::string(expected)) << "QUILLET_EXPECT_TARGET";
  }
}

#if defined(__aarch64__)

// A problem whose deviance takes every lane of the widest kernel through
// full and partial blocks.
struct Problem {
  std::int32_t n = 29, p = 19;
  std::vector<double> x, y, mu, eta, var_w, w, penalty;
  Problem() {
    for (std::int32_t k = 0; k < n * p; ++k) x.push_back(((k * 37) % 23) / 7.0 - 1.5);
    for (std::int32_t j = 0; j < n; ++j) {
      y.push_back(j % 3 == 0 ? 1.0 : 0.0);
      mu.push_back(0.2 + 0.02 * j);
      eta.push_back(0.1 * j - 1.0);
      var_w.push_back(mu[j] * (1.0 - mu[j]));
      w.push_back(1.0 + 0.01 * j);
    }
    penalty.assign(p, 0.5);
  }
  // calc_dev_binary's deviance through the exported function.
  std::vector<double> Dev() const {
    std::vector<double> resid_w(n), info(p), coef(p), dev(p);
    calc_dev_binary(x.data(), &n, &p, y.data(), mu.data(), eta.data(), var_w.data(), w.data(),
                    resid_w.data(), penalty.data(), info.data(), coef.data(), dev.data());
    return dev;
  }
};

struct LengthRun {
  int requested_bytes;
  int bytes = 0;  // the length the thread got, or -1 if prctl failed
  std::string target;
  std::vector<double> dev;
};

TEST(TargetChoice, FollowsTheThreadsSveVectorLength) {
  if ((getauxval(AT_HWCAP) & HWCAP_SVE) == 0) GTEST_SKIP() << "no SVE";
  const Problem problem;
  const std::vector<double> baseline_dev = [&] {
    std::vector<double> resid_w(problem.n), info(problem.p), coef(problem.p), dev(problem.p);
    quillet::KernelsFor(quillet::Target::kBaseline)
        .calc_dev_binary(problem.x.data(), problem.n, problem.p, problem.y.data(),
                         problem.mu.data(), problem.eta.data(), problem.var_w.data(),
                         problem.w.data(), resid_w.data(), problem.penalty.data(), info.data(),
                         coef.data(), dev.data());
    return dev;
  }();
  // The kernel may round a request down to a length it supports; each run
  // records the length the thread really got.
  std::vector<LengthRun> runs;
  for (int bytes : {16, 32, 48, 64, 128}) runs.push_back(LengthRun{bytes, 0, "", {}});
  for (LengthRun& run : runs) {
    std::thread([&run, &problem] {
      if (prctl(PR_SVE_SET_VL, run.requested_bytes) < 0) {
        run.bytes = -1;
        return;
      }
      run.bytes = prctl(PR_SVE_GET_VL) & PR_SVE_VL_LEN_MASK;
      run.target = NameOf(quillet::BestTarget());
      run.dev = problem.Dev();
    }).join();
  }
  for (const LengthRun& run : runs) {
    SCOPED_TRACE("vector length requested: " + std::to_string(run.requested_bytes * 8) + " bits");
    ASSERT_GT(run.bytes, 0) << "prctl(PR_SVE_SET_VL) failed";
    const char* want = run.bytes == 64 ? "sve512" : run.bytes == 32 ? "sve256" : "neon";
    std::printf("SVE vector length %d bits: %s\n", run.bytes * 8, run.target.c_str());
    EXPECT_EQ(run.target, want) << "at " << run.bytes * 8 << " bits";
    ASSERT_EQ(run.dev.size(), baseline_dev.size());
    for (std::size_t i = 0; i < run.dev.size(); ++i) {
      EXPECT_TRUE(quillet_test::SameBits(run.dev[i], baseline_dev[i]))
          << "dev[" << i << "] = " << quillet_test::Show(run.dev[i]) << ", baseline "
          << quillet_test::Show(baseline_dev[i]);
    }
  }
}

#endif  // defined(__aarch64__)

}  // namespace
