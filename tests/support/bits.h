// Doubles as bits, for the test programs, the fuzzers and the benchmark:
// comparing them bit for bit, showing them so that a failure is readable, and
// the sentinel that marks an output element the code under test has not
// written yet. Free of gtest.
#ifndef QUILLET_TESTS_BITS_H_
#define QUILLET_TESTS_BITS_H_

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// AddressSanitizer sees every access outside an exactly sized array, reads
// included; some tests lean on that, and some are too big for its shadow.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLET_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLET_TEST_ASAN 1
#endif
#endif

namespace quillet_test {

inline double FromBits(std::uint64_t u) {
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

inline std::uint64_t BitsOf(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// The same bits, except that any NaN matches any NaN: which NaN an operation
// returns (its sign and payload) is not specified.
inline bool SameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return BitsOf(a) == BitsOf(b);
}

// A double as its shortest exact decimal and as hexadecimal floating point.
inline std::string Show(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (%a)", v, v);
  return buf;
}

// What every output element holds until the code under test writes it, and
// what canaries next to an output array hold: a quiet NaN whose payload no
// arithmetic on the tests' inputs produces (an operation on NaNs returns one
// of its operands' payloads or the default NaN). It is quiet so that copying
// it through any register keeps its bits. Since SameBits lets any NaN match
// any NaN, comparisons must also reject the sentinel itself, or an element
// never written would pass for an expected NaN.
constexpr std::uint64_t kSentinelBits = 0x7ff8dead5afe0badu;

inline double SentinelNaN() { return FromBits(kSentinelBits); }
inline bool IsSentinel(double v) { return BitsOf(v) == kSentinelBits; }

// How two arrays' NaNs must agree: by class, as the contract promises across
// implementations, or by their bits, as one implementation must give them
// from call to call.
enum class NaNs { kByClass, kByBits };

// The index of the first element of got[0, count) that is not want's, or that
// still holds the sentinel; count if there is none.
inline std::size_t FirstDifference(const double* got, const double* want, std::size_t count,
                                   NaNs nans = NaNs::kByClass) {
  for (std::size_t i = 0; i < count; ++i) {
    const bool same =
        nans == NaNs::kByBits ? BitsOf(got[i]) == BitsOf(want[i]) : SameBits(got[i], want[i]);
    if (!same || IsSentinel(got[i])) return i;
  }
  return count;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_BITS_H_
