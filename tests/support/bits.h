// Small helpers the test programs share: comparing doubles bit for bit and
// showing them so that a failure is readable.
#ifndef QUILLET_TESTS_BITS_H_
#define QUILLET_TESTS_BITS_H_

#include <cmath>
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

// The same bits, except that any NaN matches any NaN: which NaN an operation
// returns (its sign and payload) is not specified.
inline bool SameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A double as its shortest exact decimal and as hexadecimal floating point.
inline std::string Show(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (%a)", v, v);
  return buf;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_BITS_H_
