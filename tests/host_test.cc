// The built image as a host that only knows its path sees it: dlopen, dlsym
// of the two names, results against the reference loop, and no other name a
// host might try found in it. This program calls nothing from quillet.h
// directly: the header only lends its function types. (The export table read
// from the file, and loading and unloading in a clean process, are covered by
// no_state_test.)
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "kernels.h"
#include "quillet.h"
#include "reference.h"

namespace {

// The header's declarations give the types; decltype does not reference the
// functions themselves.
using PreSumFn = decltype(&::pre_sum);
using CalcDevBinaryFn = decltype(&::calc_dev_binary);

using quillet_test::SameBits;

::testing::AssertionResult SameArrays(const char* what, const std::vector<double>& got,
                                      const std::vector<double>& want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!SameBits(got[i], want[i])) {
      return ::testing::AssertionFailure()
             << what << "[" << i << "]: got " << got[i] << ", want " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(QUILLET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(dlclose(handle_), 0) << dlerror();
    }
  }
  // The load address of the image, from one of its own functions.
  const void* ImageBase() const {
    Dl_info info{};
    void* sym = dlsym(handle_, "pre_sum");
    if (sym == nullptr || dladdr(sym, &info) == 0) return nullptr;
    return info.dli_fbase;
  }
  void* handle_ = nullptr;
};

TEST_F(Host, ResolvesBothFunctionsAndTheyMatchTheLoop) {
  auto* ps = reinterpret_cast<PreSumFn>(dlsym(handle_, "pre_sum"));
  auto* cdb = reinterpret_cast<CalcDevBinaryFn>(dlsym(handle_, "calc_dev_binary"));
  ASSERT_NE(ps, nullptr) << dlerror();
  ASSERT_NE(cdb, nullptr) << dlerror();

  // 45 rows by 37 columns (odd sizes, so that every kernel runs a partial
  // block and a partial panel), with one row past exp's overflow and one
  // non-event at log(0).
  const std::int32_t n = 45, p = 37;
  std::vector<double> x(n * p), y(n), mu(n), eta(n), var_w(n), w(n), penalty(p);
  for (std::int32_t j = 0; j < n; ++j) {
    eta[j] = j == 7 ? -709.9 : j == 8 ? 40.0 : std::sin(0.7 * j);
    mu[j] = 1 / (1 + std::exp(-std::sin(0.7 * j)));
    var_w[j] = mu[j] * (1 - mu[j]);
    w[j] = 1 + j % 4;
    y[j] = j % 3 == 1 || j == 7 ? 1.0 : 0.0;
  }
  for (std::int32_t i = 0; i < p; ++i) {
    penalty[i] = 0.25 * (i % 5);
    for (std::int32_t j = 0; j < n; ++j) x[i * n + j] = std::cos(0.3 * i + 1.1 * j) * (i % 3);
  }
  std::vector<double> sums(p), resid_w(n), info(p), coef(p), dev(p);
  ps(x.data(), &n, &p, var_w.data(), w.data(), sums.data());
  cdb(x.data(), &n, &p, y.data(), mu.data(), eta.data(), var_w.data(), w.data(), resid_w.data(),
      penalty.data(), info.data(), coef.data(), dev.data());

  std::vector<double> r_sums(p), r_resid(n), r_info(p), r_coef(p), r_dev(p);
  quillet_ref::PreSum(x.data(), &n, &p, var_w.data(), w.data(), r_sums.data());
  quillet_ref::CalcDevBinary(x.data(), &n, &p, y.data(), mu.data(), eta.data(), var_w.data(),
                             w.data(), r_resid.data(), penalty.data(), r_info.data(),
                             r_coef.data(), r_dev.data());
  EXPECT_TRUE(SameArrays("sums", sums, r_sums));
  EXPECT_TRUE(SameArrays("resid_w", resid_w, r_resid));
  EXPECT_TRUE(SameArrays("info", info, r_info));
  EXPECT_TRUE(SameArrays("coef", coef, r_coef));

  // dev is the bits of the widest target's kernels, in the variant the image
  // was built with (those are held to the loop by differential_test).
  const quillet::Target best = quillet::BestTarget();
  std::vector<double> own_dev(p), libm_dev(p), scratch_n(n), scratch_p(p), scratch_q(p);
  quillet::KernelsFor(best).calc_dev_binary(
      x.data(), n, p, y.data(), mu.data(), eta.data(), var_w.data(), w.data(), scratch_n.data(),
      penalty.data(), scratch_p.data(), scratch_q.data(), own_dev.data());
  quillet::KernelsForLibm(best).calc_dev_binary(
      x.data(), n, p, y.data(), mu.data(), eta.data(), var_w.data(), w.data(), scratch_n.data(),
      penalty.data(), scratch_p.data(), scratch_q.data(), libm_dev.data());
  EXPECT_TRUE(SameArrays("dev", dev, own_dev) || SameArrays("dev", dev, libm_dev))
      << SameArrays("dev", dev, own_dev).message();
  EXPECT_TRUE(SameArrays("dev", libm_dev, r_dev));  // the loaded check is meaningful
}

// Names a host might try, or that the image uses inside: none may resolve to
// a symbol of the image. dlsym with a library handle also searches the
// libraries the image depends on (the C library defines exp, log and fma, for
// instance), so a hit there is fine as long as it is not in the image.
TEST_F(Host, NoOtherNameResolvesInTheImage) {
  const void* base = ImageBase();
  ASSERT_NE(base, nullptr);
  const char* names[] = {
      // near misses of the two exports
      "pre_sum_", "calc_dev_binary_", "_pre_sum", "PRE_SUM", "presum", "calc_dev", "quillet_pre_sum",
      // internal kernels and helpers, C++ and plain spellings
      "_ZN7quillet10BestTargetEv", "_ZN7quillet15TargetSupportedENS_6TargetE",
      "_ZN7quillet10KernelsForENS_6TargetE", "_ZN7quillet14KernelsForLibmENS_6TargetE",
      "_ZN7quillet15BaselineKernelsEv", "_ZN7quillet11Avx2KernelsEv",
      "_ZN7quillet13Avx512KernelsEv", "BestTarget", "KernelsFor", "PreSum", "CalcDevBinary",
      "Exp", "Log", "ExpCore", "LogCore",
      // the C++ runtime
      "_Znwm", "_ZdlPv", "__cxa_begin_catch", "__cxa_throw", "__gxx_personality_v0",
      "__cxa_pure_virtual", "_ZSt9terminatev", "__cxa_atexit",
      // a program's names and the toolchain's
      "main", "_init", "_fini", "_start", "__libc_csu_init", "_end", "_edata", "__bss_start",
      "_DYNAMIC", "_GLOBAL_OFFSET_TABLE_", "QUILLET_1.0",
      // the maths it calls
      "exp", "log", "fma"};
  for (const char* name : names) {
    void* sym = dlsym(handle_, name);
    if (sym == nullptr) continue;
    Dl_info info{};
    ASSERT_NE(dladdr(sym, &info), 0) << name;
    EXPECT_NE(info.dli_fbase, base) << name << " resolves inside the image, in "
                                    << (info.dli_sname ? info.dli_sname : "?");
  }
}

}  // namespace
