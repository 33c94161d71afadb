// The special doubles and constants the tests write their cases with, each
// once. Free of gtest: the fuzzers, the benchmark and the table generator
// include it too.
#ifndef QUILLET_TESTS_CONSTANTS_H_
#define QUILLET_TESTS_CONSTANTS_H_

#include <limits>

namespace quillet_test {

constexpr double kEps = std::numeric_limits<double>::epsilon();  // 2^-52
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// ln 2 to more digits than long double holds, so that 2 * kLn2 is the
// deviance of one observation at m = 1/2 as exactly as the references need.
constexpr long double kLn2 = 0.693147180559945309417232121458176568L;

}  // namespace quillet_test

#endif  // QUILLET_TESTS_CONSTANTS_H_
