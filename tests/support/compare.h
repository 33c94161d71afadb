// Comparing output arrays in GoogleTest programs: each check names the array
// and its first element that is wrong, with both values in decimal and hex,
// and says so when that element was never written. (bits.h has the
// comparison itself, for programs without gtest.)
#ifndef QUILLET_TESTS_COMPARE_H_
#define QUILLET_TESTS_COMPARE_H_

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "deviance_bound.h"
#include "expected.h"
#include "problem.h"

namespace quillet_test {

// got[0, count) against want[0, count): the same bits (NaNs as `nans` says),
// and every element written.
inline ::testing::AssertionResult SameArray(const char* what, const double* got,
                                            const double* want, std::size_t count,
                                            NaNs nans = NaNs::kByClass) {
  const std::size_t i = FirstDifference(got, want, count, nans);
  if (i == count) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << "[" << i << "]: got " << Show(got[i])
                                       << (IsSentinel(got[i]) ? " (never written)" : "")
                                       << ", want " << Show(want[i]);
}

// The same for two arrays with data() and size() (vectors, output arrays),
// which must also be of the same size.
template <class Got, class Want>
::testing::AssertionResult SameArray(const char* what, const Got& got, const Want& want,
                                     NaNs nans = NaNs::kByClass) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << what << ": " << got.size() << " elements, want " << want.size();
  }
  return SameArray(what, got.data(), want.data(), want.size(), nans);
}

// Every element of got[0, count) is `value` (bit for bit).
inline ::testing::AssertionResult AllEqual(const char* what, const double* got, std::size_t count,
                                           double value) {
  return SameArray(what, got, std::vector<double>(count, value).data(), count, NaNs::kByBits);
}

// Whether the canaries around an output array are intact.
inline ::testing::AssertionResult NothingOutside(const char* what, const OutputArray& got) {
  std::ptrdiff_t where = 0;
  if (!got.BrokenCanary(&where)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " of " << got.size()
                                       << " elements: written at index " << where;
}

// Whether each column's deviance is one that 1-ulp exp and log may give
// (deviance_bound.h): the reference's class, and within the bound if finite.
inline ::testing::AssertionResult DevianceWithinBound(
    const double* dev, const std::vector<DevianceExpectation>& bounds) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    std::string why;
    if (IsSentinel(dev[i])) {
      return ::testing::AssertionFailure() << "dev[" << i << "] was never written";
    }
    if (!DevianceAcceptable(bounds[i], dev[i], &why)) {
      return ::testing::AssertionFailure() << "dev[" << i << "]: " << why;
    }
  }
  return ::testing::AssertionSuccess();
}

// The outputs that involve no exp or log are the loop's bits, info is
// pre_sum's sums, and nothing was written next to any output array.
inline void ExpectExactOutputs(const Outputs& got, const Expected& want) {
  EXPECT_TRUE(SameArray("sums", got.sums, want.sums));
  EXPECT_TRUE(SameArray("resid_w", got.resid_w, want.resid_w));
  EXPECT_TRUE(SameArray("info", got.info, want.info));
  EXPECT_TRUE(SameArray("info against pre_sum's sums", got.info, got.sums));
  EXPECT_TRUE(SameArray("coef", got.coef, want.coef));
  const std::pair<const char*, const OutputArray*> arrays[] = {
      {"sums", &got.sums}, {"resid_w", &got.resid_w}, {"info", &got.info},
      {"coef", &got.coef}, {"dev", &got.dev}};
  for (const auto& [name, array] : arrays) EXPECT_TRUE(NothingOutside(name, *array));
}

// The whole check of one call through an entry: the exact outputs, and dev as
// the entry's exp and log promise: the loop's bits with the C library's,
// within the bound with the library's own. (The exported functions may use
// either; their dev is also held to a kernel set's bits where that matters.)
inline void ExpectMatchesTheLoop(const Entry& e, const Outputs& got, const Expected& want) {
  ExpectExactOutputs(got, want);
  if (e.kind == Kind::kLibm) {
    EXPECT_TRUE(SameArray("dev", got.dev, want.dev));
  } else {
    EXPECT_TRUE(DevianceWithinBound(got.dev.data(), want.dev_bounds));
  }
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_COMPARE_H_
