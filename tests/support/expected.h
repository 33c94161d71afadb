// What a test expects of one problem: every output of both functions from the
// straightforward loops, and for each column what may be asserted about a
// deviance computed with the library's own exp and log.
#ifndef QUILLET_TESTS_EXPECTED_H_
#define QUILLET_TESTS_EXPECTED_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "deviance_bound.h"
#include "reference.h"

namespace quillet_test {

struct Expected {
  std::vector<double> sums, resid_w, info, coef, dev;
  std::vector<DevianceExpectation> dev_bounds;
};

inline Expected ExpectedOutputs(const double* x, std::int32_t n, std::int32_t p, const double* y,
                                const double* mu, const double* eta, const double* var_w,
                                const double* w, const double* penalty) {
  Expected e;
  e.sums.resize(p);
  e.resid_w.resize(n);
  e.info.resize(p);
  e.coef.resize(p);
  e.dev.resize(p);
  quillet_ref::PreSum(x, &n, &p, var_w, w, e.sums.data());
  quillet_ref::CalcDevBinary(x, &n, &p, y, mu, eta, var_w, w, e.resid_w.data(), penalty,
                             e.info.data(), e.coef.data(), e.dev.data());
  for (std::int32_t i = 0; i < p; ++i) {
    e.dev_bounds.push_back(ExpectDeviance(x + static_cast<std::size_t>(i) * n, n, e.coef[i], y,
                                          eta, w, e.dev[i]));
  }
  return e;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_EXPECTED_H_
