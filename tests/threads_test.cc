// Calls from several threads at once on the same input arrays. The contract
// lets concurrent calls share anything they only read; a kernel that wrote
// into an input, even to restore it afterwards, or kept scratch data in the
// image would show up here as a wrong result in another thread. Each thread
// has output arrays of its own, calls both exported functions many times,
// and checks every call against results computed before the threads started:
// the reference loop's bits for the exact outputs, and the bits of a
// single-threaded call for dev. (Threads on separate arrays, on every target,
// are covered by no_state_test, which CI also runs under ThreadSanitizer.)
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "quillet.h"
#include "reference.h"

namespace {

using quillet_test::SameBits;

struct Problem {
  std::int32_t n, p;
  std::vector<double> x, y, mu, eta, var_w, w, penalty;
};

// Ordinary values with a few rows at exp's overflow, at the non-event cliff
// and with NaN in x, so that the per-lane scalar path runs in every call too.
Problem MakeProblem(std::int32_t n, std::int32_t p, double phase) {
  Problem pr{n, p, {}, {}, {}, {}, {}, {}, {}};
  for (std::int32_t j = 0; j < n; ++j) {
    const double eta = 1.5 * std::sin(phase + 0.41 * j);
    pr.eta.push_back(j % 17 == 4 ? -709.9 : j % 19 == 6 ? 36.9 : eta);
    pr.mu.push_back(1 / (1 + std::exp(-eta)));
    pr.var_w.push_back(pr.mu.back() * (1 - pr.mu.back()));
    pr.w.push_back(0.5 + j % 4);
    pr.y.push_back(j % 3 == 0 || j % 17 == 4 ? 1.0 : 0.0);
  }
  for (std::int32_t i = 0; i < p; ++i) {
    pr.penalty.push_back(0.1 + 0.05 * (i % 7));
    for (std::int32_t j = 0; j < n; ++j) {
      pr.x.push_back((i * 5 + j) % 97 == 11 ? NAN : std::cos(phase + 0.13 * i - 0.29 * j));
    }
  }
  return pr;
}

struct Results {
  std::vector<double> sums, resid_w, info, coef, dev;
  explicit Results(const Problem& pr)
      : sums(pr.p), resid_w(pr.n), info(pr.p), coef(pr.p), dev(pr.p) {}
  void Poison() {
    for (auto* v : {&sums, &resid_w, &info, &coef, &dev}) v->assign(v->size(), -12345.0);
  }
};

void Call(const Problem& pr, Results& r, bool pre_sum_first) {
  if (pre_sum_first) {
    pre_sum(pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(), r.sums.data());
  }
  calc_dev_binary(pr.x.data(), &pr.n, &pr.p, pr.y.data(), pr.mu.data(), pr.eta.data(),
                  pr.var_w.data(), pr.w.data(), r.resid_w.data(), pr.penalty.data(),
                  r.info.data(), r.coef.data(), r.dev.data());
  if (!pre_sum_first) {
    pre_sum(pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(), r.sums.data());
  }
}

// The first difference between two result sets, or "".
std::string FirstDifference(const Results& got, const Results& want) {
  const char* names[] = {"sums", "resid_w", "info", "coef", "dev"};
  const std::vector<double>* g[] = {&got.sums, &got.resid_w, &got.info, &got.coef, &got.dev};
  const std::vector<double>* w[] = {&want.sums, &want.resid_w, &want.info, &want.coef,
                                    &want.dev};
  for (int k = 0; k < 5; ++k) {
    for (std::size_t i = 0; i < w[k]->size(); ++i) {
      if (!SameBits((*g[k])[i], (*w[k])[i])) {
        std::ostringstream s;
        s.precision(17);
        s << names[k] << "[" << i << "]: got " << (*g[k])[i] << ", want " << (*w[k])[i];
        return s.str();
      }
    }
  }
  return "";
}

TEST(Threads, SharedInputsGiveEveryThreadTheSingleThreadedBits) {
  const std::vector<Problem> problems = {MakeProblem(97, 45, 0.1), MakeProblem(64, 33, 0.9),
                                         MakeProblem(13, 130, 2.3), MakeProblem(250, 17, 4.0)};
  // Expected results: the loop for everything, then dev replaced by a
  // single-threaded call's (our exp and log are not the loop's bits).
  std::vector<Results> expected;
  for (const Problem& pr : problems) {
    Results ref(pr);
    quillet_ref::PreSum(pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(), ref.sums.data());
    quillet_ref::CalcDevBinary(pr.x.data(), &pr.n, &pr.p, pr.y.data(), pr.mu.data(),
                               pr.eta.data(), pr.var_w.data(), pr.w.data(), ref.resid_w.data(),
                               pr.penalty.data(), ref.info.data(), ref.coef.data(),
                               ref.dev.data());
    Results single(pr);
    Call(pr, single, true);
    ref.dev = single.dev;
    ASSERT_EQ(FirstDifference(single, ref), "") << "single-threaded call differs from the loop";
    expected.push_back(ref);
  }

  // Every problem's inputs are shared by two threads, started together.
  const std::size_t which[] = {0, 1, 2, 3, 0, 1, 2, 3};
  constexpr int kThreads = 8;
  constexpr int kIterations = 200;
  std::atomic<int> ready{0};
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::string> first(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Problem& pr = problems[which[t]];
      Results got(pr);
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();  // start together
      for (int it = 0; it < kIterations; ++it) {
        got.Poison();
        Call(pr, got, (it + t) % 2 == 0);
        const std::string diff = FirstDifference(got, expected[which[t]]);
        if (!diff.empty() && mismatches[t]++ == 0) {
          first[t] = "iteration " + std::to_string(it) + ": " + diff;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t << " (problem " << which[t] << "), first at "
                                << first[t];
  }
}

}  // namespace
