// Both functions on every target, in both exp/log variants and through the
// exported entry points, with every array placed flush against an inaccessible
// page: a single element read or written outside any array faults the test.
// Inputs are mapped read-only, so writing to one faults as well. The results
// are checked too, so that a kernel cannot pass by touching too little.
//
// Shapes cover every n mod 8 (n = 1..67) and every p mod 32 (p = 1..40 plus
// 63, 64, 65 and 97), which takes every lane count through full blocks,
// partial tail blocks, full groups of columns and the narrower groups after
// them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "compare.h"
#include "entries.h"
#include "entry_test.h"
#include "expected.h"
#include "guarded_memory.h"
#include "random.h"
#include "reference.h"

namespace {

using quillet_test::AllEqual;
using quillet_test::Entry;
using quillet_test::GuardedArray;
using quillet_test::Kind;
using quillet_test::Placement;
using quillet_test::SameArray;
using quillet_test::SentinelNaN;

std::size_t CountOf(std::int32_t count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

constexpr quillet_test::Access kIn = quillet_test::Access::kReadOnly;

// Every array of one call to either function, each in its own guarded
// mapping with room for the largest shape and re-placed for each shape.
// Inputs (counts included) are read-only to the code under test.
struct CallArrays {
  CallArrays(std::size_t max_n, std::size_t max_p, Placement placement)
      : n_count(1, placement, kIn),
        p_count(1, placement, kIn),
        x(max_n * max_p, placement, kIn),
        y(max_n, placement, kIn),
        mu(max_n, placement, kIn),
        eta(max_n, placement, kIn),
        var_w(max_n, placement, kIn),
        w(max_n, placement, kIn),
        penalty(max_p, placement, kIn),
        sums(max_p, placement),
        resid_w(max_n, placement),
        info(max_p, placement),
        coef(max_p, placement),
        dev(max_p, placement) {}

  // Places every array for n rows and p columns and fills the inputs with
  // contents that the seed determines: ordinary values, plus some rows whose deviance
  // term leaves the fast range (t < -36) and takes the per-lane scalar path,
  // and responses that are neither 0 nor 1. Outputs are marked unwritten.
  void Reshape(std::int32_t n, std::int32_t p, std::uint64_t seed) {
    const std::size_t rows = static_cast<std::size_t>(n), cols = static_cast<std::size_t>(p);
    n_count[0] = n;
    p_count[0] = p;
    x.Place(rows * cols);
    for (GuardedArray<double>* a : {&y, &mu, &eta, &var_w, &w, &resid_w}) a->Place(rows);
    for (GuardedArray<double>* a : {&penalty, &sums, &info, &coef, &dev}) a->Place(cols);
    quillet_test::Rng rng(seed);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = rng.Uniform(-2.0, 2.0);
    for (std::size_t j = 0; j < rows; ++j) {
      eta[j] = j % 5 == 3 ? 40.0 + static_cast<double>(j) : rng.Uniform(-2.0, 2.0);
      mu[j] = 1.0 / (1.0 + std::exp(-eta[j]));
      var_w[j] = mu[j] * (1.0 - mu[j]);
      w[j] = 0.5 + static_cast<double>(rng.Below(4));
      y[j] = j % 7 == 6 ? 0.5 : static_cast<double>(rng.Below(2));
    }
    for (std::size_t i = 0; i < cols; ++i) penalty[i] = 0.25 + 0.5 * static_cast<double>(i % 3);
    for (GuardedArray<double>* a : {&sums, &resid_w, &info, &coef, &dev}) {
      for (std::size_t k = 0; k < a->size(); ++k) (*a)[k] = SentinelNaN();
    }
  }

  // Whether anything was written next to an array where it could not fault.
  ::testing::AssertionResult SlackIntact() const {
    const std::pair<const char*, const GuardedArray<double>*> arrays[] = {
        {"x", &x},         {"y", &y},         {"mu", &mu},     {"eta", &eta},
        {"var_w", &var_w}, {"w", &w},         {"penalty", &penalty}, {"sums", &sums},
        {"resid_w", &resid_w}, {"info", &info}, {"coef", &coef}, {"dev", &dev}};
    for (const auto& [name, a] : arrays) {
      if (!a->SlackIntact()) {
        return ::testing::AssertionFailure() << "bytes next to " << name << " were overwritten";
      }
    }
    return ::testing::AssertionSuccess();
  }

  GuardedArray<std::int32_t> n_count, p_count;
  GuardedArray<double> x, y, mu, eta, var_w, w, penalty;
  GuardedArray<double> sums, resid_w, info, coef, dev;
};

// What the reference loop gives for one shape's contents.
quillet_test::Expected Reference(const CallArrays& a, std::int32_t n, std::int32_t p) {
  return quillet_test::ExpectedOutputs(a.x.data(), n, p, a.y.data(), a.mu.data(), a.eta.data(),
                                       a.var_w.data(), a.w.data(), a.penalty.data());
}

// Both functions through an entry, the counts read from their guarded boxes.
void CallBoth(const Entry& e, CallArrays& a) {
  quillet_test::PreSum(e, a.x.data(), a.n_count.data(), a.p_count.data(), a.var_w.data(),
                       a.w.data(), a.sums.data());
  quillet_test::CalcDevBinary(e, a.x.data(), a.n_count.data(), a.p_count.data(), a.y.data(),
                              a.mu.data(), a.eta.data(), a.var_w.data(), a.w.data(),
                              a.resid_w.data(), a.penalty.data(), a.info.data(), a.coef.data(),
                              a.dev.data());
}

using GuardPageTest = quillet_test::EntryTest<>;

TEST_P(GuardPageTest, EveryShapeStaysInsideItsArrays) {
  const Entry entry = GetParam();
  std::vector<std::int32_t> column_counts;
  for (std::int32_t p = 1; p <= 40; ++p) column_counts.push_back(p);
  for (std::int32_t p : {63, 64, 65, 97}) column_counts.push_back(p);
  constexpr std::int32_t kMaxN = 67, kMaxP = 97;
  CallArrays placed[] = {{kMaxN, kMaxP, Placement::kEndAtGuard},
                         {kMaxN, kMaxP, Placement::kStartAfterGuard},
                         {kMaxN, kMaxP, Placement::kStartAfterGuardOff8}};
  for (std::int32_t n = 1; n <= kMaxN; ++n) {
    for (std::int32_t p : column_counts) {
      const std::uint64_t seed =
          static_cast<std::uint64_t>(n) * 1000 + static_cast<std::uint64_t>(p);
      quillet_test::Expected want;
      for (CallArrays& a : placed) {
        a.Reshape(n, p, seed);
        SCOPED_TRACE(::testing::Message() << "n " << n << ", p " << p << ", arrays "
                                          << quillet_test::PlacementName(a.x.placement()));
        if (want.sums.empty()) want = Reference(a, n, p);
        CallBoth(entry, a);
        EXPECT_TRUE(SameArray("sums", a.sums.data(), want.sums.data(), p));
        EXPECT_TRUE(SameArray("resid_w", a.resid_w.data(), want.resid_w.data(), n));
        EXPECT_TRUE(SameArray("info", a.info.data(), want.info.data(), p));
        EXPECT_TRUE(SameArray("coef", a.coef.data(), want.coef.data(), p));
        if (entry.kind == Kind::kLibm) {
          EXPECT_TRUE(SameArray("dev", a.dev.data(), want.dev.data(), p));
        } else {
          EXPECT_TRUE(quillet_test::DevianceWithinBound(a.dev.data(), want.dev_bounds));
        }
        EXPECT_TRUE(a.SlackIntact());
        if (::testing::Test::HasFailure()) return;  // the first failing shape says enough
      }
    }
  }
}

// Counts of 0 or less: every array that the contract says is neither read nor
// written is passed as a null pointer in one round and as a pointer into an
// inaccessible page in the other; the arrays that are used are guarded and
// their contents checked against the reference loop.
TEST_P(GuardPageTest, EmptyCountsTouchOnlyWhatTheyMust) {
  const Entry entry = GetParam();
  struct Case {
    std::int32_t n, p;
  };
  const Case cases[] = {{0, 5},  {-1, 5},         {INT32_MIN, 37}, {5, 0},
                        {9, -1}, {33, INT32_MIN}, {0, 0},          {-7, -7}};
  const GuardedArray<double> no_doubles(0);
  const GuardedArray<std::int32_t> no_count(0);
  for (const Case& c : cases) {
    // The internal kernels take sizes: their empty case is 0.
    const std::int32_t n = entry.kind == Kind::kExported ? c.n : std::max<std::int32_t>(c.n, 0);
    const std::int32_t p = entry.kind == Kind::kExported ? c.p : std::max<std::int32_t>(c.p, 0);
    const std::size_t rows = CountOf(n), cols = CountOf(p);
    for (bool null : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << ", p " << p << ", absent arrays "
                                        << (null ? "null" : "inaccessible"));
      double* absent = null ? nullptr : no_doubles.data();
      GuardedArray<std::int32_t> n_box(1, Placement::kEndAtGuard, kIn),
          p_box(1, Placement::kEndAtGuard, kIn);
      n_box[0] = n;
      p_box[0] = p;

      // pre_sum reads only p when p <= 0 (n included), and never x, var_w or w
      // when n <= 0.
      GuardedArray<double> sums(cols);
      for (std::size_t i = 0; i < cols; ++i) sums[i] = SentinelNaN();
      if (entry.kind == Kind::kExported) {
        const std::int32_t* n_arg = p > 0 ? n_box.data() : (null ? nullptr : no_count.data());
        pre_sum(absent, n_arg, p_box.data(), absent, absent, p > 0 ? sums.data() : absent);
      } else {
        quillet_test::KernelsOf(entry).pre_sum(absent, rows, cols, absent, absent,
                                           cols ? sums.data() : absent);
      }
      EXPECT_TRUE(AllEqual("sums", sums.data(), cols, 0.0));

      // calc_dev_binary: with p <= 0 only y, mu and w are read and resid_w
      // written (n elements); with n <= 0 only penalty is read and info, coef
      // and dev are written (p elements).
      GuardedArray<double> y(rows, Placement::kEndAtGuard, kIn),
          mu(rows, Placement::kEndAtGuard, kIn), w(rows, Placement::kEndAtGuard, kIn),
          penalty(cols, Placement::kEndAtGuard, kIn);
      GuardedArray<double> resid_w(rows), info(cols), coef(cols), dev(cols);
      for (std::size_t j = 0; j < rows; ++j) {
        y[j] = static_cast<double>(j % 3) * 0.5;
        mu[j] = 0.25;
        w[j] = 1.0 + static_cast<double>(j);
        resid_w[j] = SentinelNaN();
      }
      const double penalties[] = {1.0, -2.0, 0.0, 0.5, -0.0};
      for (std::size_t i = 0; i < cols; ++i) {
        penalty[i] = penalties[i % 5];
        info[i] = coef[i] = dev[i] = SentinelNaN();
      }
      auto used = [&](GuardedArray<double>& a) { return a.size() ? a.data() : absent; };
      quillet_test::CalcDevBinary(entry, absent, n_box.data(), p_box.data(), used(y), used(mu),
                                  absent, absent, used(w), used(resid_w), used(penalty),
                                  used(info), used(coef), used(dev));
      std::vector<double> want_resid(rows), want_info(cols), want_coef(cols), want_dev(cols);
      quillet_ref::CalcDevBinary(nullptr, &n, &p, y.data(), mu.data(), nullptr, nullptr, w.data(),
                                 want_resid.data(), penalty.data(), want_info.data(),
                                 want_coef.data(), want_dev.data());
      EXPECT_TRUE(SameArray("resid_w", resid_w.data(), want_resid.data(), rows));
      EXPECT_TRUE(SameArray("info", info.data(), want_info.data(), cols));
      EXPECT_TRUE(SameArray("coef", coef.data(), want_coef.data(), cols));
      EXPECT_TRUE(SameArray("dev", dev.data(), want_dev.data(), cols));
      for (const GuardedArray<double>* a : {&sums, &resid_w, &info, &coef, &dev}) {
        EXPECT_TRUE(a->SlackIntact());
      }
    }
  }
}

// The guards themselves: each placement faults on the first byte outside its
// array on the guarded side, and a read-only input faults when written.
// Without this, a helper that placed arrays wrongly would pass everything.
TEST(GuardedArrayDeathTest, NeighboursOfTheArrayFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using quillet_test::Access;
  auto read = [](const double* p) { return *static_cast<const volatile double*>(p); };
  for (std::size_t count : {1u, 5u, 512u}) {
    GuardedArray<double> end(count, Placement::kEndAtGuard);
    GuardedArray<double> start(count, Placement::kStartAfterGuard);
    GuardedArray<double> start8(count, Placement::kStartAfterGuardOff8);
    GuardedArray<double> input(count, Placement::kEndAtGuard, Access::kReadOnly);
    input[count - 1] = 1.0;
    EXPECT_EQ(read(input.data() + count - 1), 1.0);  // the writable view is the same memory
    EXPECT_DEATH(read(end.data() + count), "") << count;
    EXPECT_DEATH(read(start.data() - 1), "") << count;
    EXPECT_DEATH(read(start8.data() - 2), "") << count;
    EXPECT_DEATH(*static_cast<volatile double*>(input.data()) = 0.0, "") << count;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start8.data()) % 64, 8u) << count;
    start8.data()[-1] = 0.0;  // slack: cannot fault, must be noticed
    EXPECT_FALSE(start8.SlackIntact()) << count;
    EXPECT_TRUE(end.SlackIntact()) << count;
  }
  GuardedArray<double> none(0);
  EXPECT_DEATH(read(none.data()), "");
}

INSTANTIATE_TEST_SUITE_P(AllEntries, GuardPageTest, ::testing::ValuesIn(quillet_test::AllEntries()),
                         [](const ::testing::TestParamInfo<Entry>& info) {
                           return quillet_test::EntryName(info.param);
                         });

}  // namespace
