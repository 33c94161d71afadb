// One call's inputs and outputs, for the test programs: a problem as the
// exported functions take it, output arrays that show an element left
// unwritten and a write next to the array, running both functions through an
// entry or the reference loop, and a problem of ordinary or of special values
// for tests that need some inputs rather than particular ones.
#ifndef QUILLET_TESTS_PROBLEM_H_
#define QUILLET_TESTS_PROBLEM_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bits.h"
#include "constants.h"
#include "entries.h"
#include "expected.h"
#include "quillet.h"
#include "random.h"
#include "reference.h"

namespace quillet_test {

// Inputs for n rows and p columns; x holds column after column. Counts are
// not negative here: counts of 0 or less are the business of the tests that
// name them.
struct Problem {
  Problem() = default;
  Problem(std::int32_t rows, std::int32_t cols)
      : n(rows),
        p(cols),
        x(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)),
        y(static_cast<std::size_t>(rows)),
        mu(static_cast<std::size_t>(rows)),
        eta(static_cast<std::size_t>(rows)),
        var_w(static_cast<std::size_t>(rows)),
        w(static_cast<std::size_t>(rows)),
        penalty(static_cast<std::size_t>(cols)) {}

  std::size_t rows() const { return static_cast<std::size_t>(n); }
  std::size_t cols() const { return static_cast<std::size_t>(p); }
  const double* Column(std::size_t i) const { return x.data() + i * rows(); }

  std::int32_t n = 0, p = 0;
  std::vector<double> x, y, mu, eta, var_w, w, penalty;
};

// An output array holding the sentinel until written, with canaries (the
// sentinel too) on both sides: a write outside [0, size) breaks a canary. Under
// AddressSanitizer the array is exactly sized instead, since it sees every
// access outside it.
class OutputArray {
 public:
  explicit OutputArray(std::size_t size) : size_(size), buf_(size + 2 * kGuard, SentinelNaN()) {}

  double* data() { return buf_.data() + kGuard; }
  const double* data() const { return buf_.data() + kGuard; }
  double operator[](std::size_t i) const { return buf_[kGuard + i]; }
  std::size_t size() const { return size_; }

  // Back to the sentinel everywhere, for another call into the same array.
  void Reset() { buf_.assign(buf_.size(), SentinelNaN()); }

  // Whether a canary was overwritten; *where is the first one's index
  // relative to data(), so negative before the array.
  bool BrokenCanary(std::ptrdiff_t* where) const {
    for (std::size_t k = 0; k < buf_.size(); ++k) {
      if (k >= kGuard && k < kGuard + size_) continue;
      if (!IsSentinel(buf_[k])) {
        *where = static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(kGuard);
        return true;
      }
    }
    return false;
  }

 private:
#ifdef QUILLET_TEST_ASAN
  static constexpr std::size_t kGuard = 0;
#else
  // Stray vector stores land within a vector or two of an end.
  static constexpr std::size_t kGuard = 16;
#endif
  std::size_t size_;
  std::vector<double> buf_;
};

// The outputs of both functions for one problem.
struct Outputs {
  explicit Outputs(const Problem& pr)
      : sums(pr.cols()), resid_w(pr.rows()), info(pr.cols()), coef(pr.cols()), dev(pr.cols()) {}

  void Reset() {
    for (OutputArray* a : {&sums, &resid_w, &info, &coef, &dev}) a->Reset();
  }

  OutputArray sums, resid_w, info, coef, dev;
};

using PreSumFn = quillet_pre_sum_fn;
using CalcDevBinaryFn = quillet_calc_dev_binary_fn;

// pre_sum, then calc_dev_binary, through a pair of exported functions (the
// linked ones, or a copy's found with dlsym).
inline void CallFunctions(PreSumFn pre_sum_fn, CalcDevBinaryFn calc_dev_binary_fn,
                          const Problem& pr, Outputs& out) {
  pre_sum_fn(pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(), out.sums.data());
  calc_dev_binary_fn(pr.x.data(), &pr.n, &pr.p, pr.y.data(), pr.mu.data(), pr.eta.data(),
                     pr.var_w.data(), pr.w.data(), out.resid_w.data(), pr.penalty.data(),
                     out.info.data(), out.coef.data(), out.dev.data());
}

// pre_sum, then calc_dev_binary, through an entry.
inline void Call(const Entry& e, const Problem& pr, Outputs& out) {
  PreSum(e, pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(), out.sums.data());
  CalcDevBinary(e, pr.x.data(), &pr.n, &pr.p, pr.y.data(), pr.mu.data(), pr.eta.data(),
                pr.var_w.data(), pr.w.data(), out.resid_w.data(), pr.penalty.data(),
                out.info.data(), out.coef.data(), out.dev.data());
}

// What the reference loop gives, with the deviance bounds of every column.
inline Expected ExpectedOf(const Problem& pr) {
  return ExpectedOutputs(pr.x.data(), pr.n, pr.p, pr.y.data(), pr.mu.data(), pr.eta.data(),
                         pr.var_w.data(), pr.w.data(), pr.penalty.data());
}

enum class Values {
  // A plausible current fit (eta, mu and var_w consistent, 0/1 responses,
  // small weights, moderate columns and penalties), with a few rows past the
  // deviance's fast range (beyond the non-event cliff, and at exp's overflow)
  // so that every call also takes the per-lane scalar path, each with the
  // response that keeps its term finite; one NaN in every tenth column makes
  // that column NaN, and the rest have finite deviances.
  kOrdinary,
  // Values that raise every floating-point exception and take every scalar
  // path: NaN, infinities, signed zeros, subnormals, huge magnitudes, exp
  // overflow and underflow, log(0), zero penalties on zero columns (1/0) and
  // zero weights against infinite terms (inf * 0).
  kSpecial,
};

// A problem of n rows and p columns that the seed determines.
inline Problem MakeProblem(std::int32_t n, std::int32_t p, std::uint64_t seed, Values values) {
  static const double kOdd[] = {kNaN, kInf, -kInf, 0.0, -0.0, 4.9e-324, 2.2e-308, 1e300, -1e300,
                                1e-300};
  static const double kOddEta[] = {800.0, -800.0, -36.7368005696771, 710.0, kNaN, -745.2, 44.36,
                                   kInf};
  const bool special = values == Values::kSpecial;
  Problem pr(n, p);
  Rng rng(seed);
  for (double& v : pr.x) {
    v = special && rng.Chance(1.0 / 6) ? rng.Pick(kOdd) : rng.Uniform(-3.0, 3.0);
  }
  for (std::size_t j = 0; j < pr.rows(); ++j) {
    double& eta = pr.eta[j];
    double& y = pr.y[j];
    eta = rng.Uniform(-3.0, 3.0);
    y = static_cast<double>(rng.Below(2));
    if (special) {
      if (j % 4 == 1) eta = rng.Pick(kOddEta);
      if (j % 7 == 3) y = j % 2 ? kNaN : 0.5;
    } else if (j % 11 == 5) {
      eta = 40.0;  // m rounds to 1; an event's term is then 0
      y = 1.0;
    } else if (j % 13 == 7) {
      eta = -709.9;  // exp(t) overflows or nearly; a non-event's term is then 0
      y = 0.0;
    }
    pr.mu[j] = 1.0 / (1.0 + std::exp(-eta));
    pr.var_w[j] = pr.mu[j] * (1.0 - pr.mu[j]);
    pr.w[j] = 1.0 + static_cast<double>(rng.Below(3));
    if (special && j % 9 == 4) pr.w[j] = j % 2 ? 0.0 : kInf;
  }
  for (std::size_t i = 0; i < pr.cols(); ++i) {
    pr.penalty[i] = 0.5 + 0.01 * static_cast<double>(i % 50);
    if (!special && i % 10 == 9 && pr.n > 0) pr.x[i * pr.rows() + (7 * i) % pr.rows()] = kNaN;
    if (special && i % 5 == 2) {
      pr.penalty[i] = i % 2 ? -0.0 : 0.0;
      for (std::size_t j = 0; j < pr.rows(); ++j) pr.x[i * pr.rows() + j] = 0.0;
    }
  }
  return pr;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_PROBLEM_H_
