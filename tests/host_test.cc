// The built image as a host that only knows its path sees it: dlopen, dlsym
// of the two names, results against the reference loop, and no other name a
// host might try found in it. The two functions are called only through the
// addresses dlsym gives. (The export table read from the file is covered by
// image_test, loading and unloading in a clean process by load_unload_test.)
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "compare.h"
#include "kernels.h"
#include "problem.h"
#include "process.h"

namespace {

using quillet_test::Kind;
using quillet_test::Outputs;
using quillet_test::Problem;
using quillet_test::SameArray;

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
  const quillet_test::ImageFunctions image(handle_);
  ASSERT_TRUE(image.Found()) << dlerror();

  // 45 rows by 37 columns (odd sizes, so that every kernel runs a partial
  // block and a partial group of columns), with rows past exp's overflow and
  // non-events at log(0).
  const Problem pr = quillet_test::MakeProblem(45, 37, 7, quillet_test::Values::kOrdinary);
  Outputs got(pr);
  image.Call(pr, got);
  const quillet_test::Expected want = quillet_test::ExpectedOf(pr);
  quillet_test::ExpectExactOutputs(got, want);

  // dev is the bits of the widest target's kernels, in the variant the image
  // was built with (those are held to the loop by differential_test).
  const quillet::Target best = quillet::BestTarget();
  Outputs own(pr), libm(pr);
  quillet_test::Call({Kind::kDefault, best}, pr, own);
  quillet_test::Call({Kind::kLibm, best}, pr, libm);
  EXPECT_TRUE(SameArray("dev", got.dev, own.dev) || SameArray("dev", got.dev, libm.dev))
      << SameArray("dev", got.dev, own.dev).message();
  EXPECT_TRUE(SameArray("dev", libm.dev, want.dev));  // the loaded check is meaningful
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
      "pre_sum_", "calc_dev_binary_", "_pre_sum", "PRE_SUM", "presum", "calc_dev",
      "quillet_pre_sum",
      // internal kernels and helpers, C++ and plain spellings
      "_ZN7quillet10BestTargetEv", "_ZN7quillet15TargetSupportedENS_6TargetE",
      "_ZN7quillet9KernelsOfILNS_6TargetE0ELNS_6ExpLogE0EEERKNS_9KernelSetEv",
      "_ZN7quillet9KernelsOfILNS_6TargetE1ELNS_6ExpLogE0EEERKNS_9KernelSetEv",
      "_ZN7quillet9KernelsOfILNS_6TargetE2ELNS_6ExpLogE0EEERKNS_9KernelSetEv",
      "_ZN7quillet9KernelsOfILNS_6TargetE2ELNS_6ExpLogE1EEERKNS_9KernelSetEv",
      "_ZN7quillet14OneLaneKernelsILNS_6ExpLogE0EEERKNS_9KernelSetEv",
      "_ZN7quillet17OneLaneFmaKernelsILNS_6ExpLogE0EEERKNS_9KernelSetEv",
      "BestTarget", "KernelsFor", "KernelsOf", "OneLaneKernels", "PreSum", "CalcDevBinary",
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
