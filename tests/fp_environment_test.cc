// Loading, calling and unloading leave the floating-point control bits alone
// (on x86-64 MXCSR and the x87 control word; on AArch64 FPCR), and a
// host's own rounding or flush mode survives the calls. Exception flags may
// be raised by the calls; the control bits may not move.
#include <dlfcn.h>
#include <fenv.h>

#include <gtest/gtest.h>

#include "entries.h"
#include "problem.h"
#include "process.h"

namespace {

using quillet_test::Entry;
using quillet_test::FpControl;
using quillet_test::Outputs;
using quillet_test::Problem;
using quillet_test::ReadFpControl;
using quillet_test::SameControl;
using quillet_test::Values;

// The state as the process started, taken before any test has called the
// library: the reference for every check, so that a bit leaked by one test's
// calls cannot become the next test's "before".
const FpControl kAtStart = ReadFpControl();

TEST(FloatingPointEnvironment, LoadCallsAndUnloadKeepTheControlBits) {
  quillet_test::ImageCopy image;
  const FpControl start = ReadFpControl();
  ASSERT_TRUE(SameControl(kAtStart, start)) << "before this test";
  void* handle = dlopen(image.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_TRUE(SameControl(start, ReadFpControl())) << "after dlopen";
  const quillet_test::ImageFunctions copy(handle);
  ASSERT_TRUE(copy.Found()) << dlerror();
  ASSERT_TRUE(copy.Separate()) << "the copy was not loaded as a separate object";
  for (Values values : {Values::kOrdinary, Values::kSpecial}) {
    const Problem pr = quillet_test::MakeProblem(29, 41, 5, values);
    Outputs out(pr);
    copy.Call(pr, out);
    EXPECT_TRUE(SameControl(start, ReadFpControl()))
        << "after calls, special " << (values == Values::kSpecial);
  }
  ASSERT_EQ(dlclose(handle), 0) << dlerror();
  EXPECT_TRUE(SameControl(start, ReadFpControl())) << "after dlclose";
}

TEST(FloatingPointEnvironment, EveryEntryKeepsTheControlBits) {
  const Problem pr = quillet_test::MakeProblem(37, 45, 17, Values::kSpecial);
  for (const Entry& e : quillet_test::AllEntries()) {
    if (!quillet_test::EntrySupported(e)) continue;
    Outputs out(pr);
    quillet_test::Call(e, pr, out);
    EXPECT_TRUE(SameControl(kAtStart, ReadFpControl())) << e;
  }
}

// A host may run in any rounding mode or flush subnormals. The results are
// then whatever IEEE arithmetic gives; the calls must still complete and
// leave the host's mode exactly as it was.
TEST(FloatingPointEnvironment, HostModesSurviveTheCalls) {
  struct Mode {
    const char* name;
    int rounding;
    bool flush_subnormals;
  };
  const Mode modes[] = {{"downward", FE_DOWNWARD, false},
                        {"upward", FE_UPWARD, false},
                        {"toward zero", FE_TOWARDZERO, false},
                        {"nearest, flushing subnormals", FE_TONEAREST, true},
                        {"upward, flushing subnormals", FE_UPWARD, true}};
  // The problems are made before any mode is set: their inputs are then the
  // same in every mode.
  const Problem problems[] = {quillet_test::MakeProblem(41, 35, 23, Values::kOrdinary),
                              quillet_test::MakeProblem(41, 35, 23, Values::kSpecial)};
  const auto saved_control = quillet_test::ReadControlBits();
  const int saved_rounding = fegetround();
  for (const Mode& m : modes) {
    ASSERT_EQ(fesetround(m.rounding), 0);
    if (m.flush_subnormals) {
      quillet_test::WriteControlBits(quillet_test::ReadControlBits() |
                                     quillet_test::kFlushSubnormalsBits);
    }
    const FpControl host = ReadFpControl();
    for (const Entry& e : quillet_test::AllEntries()) {
      if (!quillet_test::EntrySupported(e)) continue;
      for (const Problem& pr : problems) {
        Outputs out(pr);
        quillet_test::Call(e, pr, out);
        EXPECT_EQ(fegetround(), m.rounding) << m.name << ", " << e;
        EXPECT_TRUE(SameControl(host, ReadFpControl())) << m.name << ", " << e;
      }
    }
    fesetround(saved_rounding);
    quillet_test::WriteControlBits(saved_control);
  }
}

}  // namespace
