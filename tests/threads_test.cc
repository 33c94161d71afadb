// Calls from many threads at once give exactly the bits of single calls.
// Nothing in the library is shared between calls but what the host hands it,
// so a wrong result in one thread means a kernel wrote into an input (even to
// restore it afterwards) or kept scratch data or other state in the image.
// Every call is checked against the same call made before the threads
// started, NaN payloads included. scripts/ci/30-tsan.sh runs this program
// under ThreadSanitizer too, which also reports a write to memory shared
// between calls as a race, whether or not it changed a result.
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "compare.h"
#include "entries.h"
#include "problem.h"

namespace {

using quillet_test::Entry;
using quillet_test::Outputs;
using quillet_test::Problem;
using quillet_test::Values;

// The first element in which two calls' outputs differ, or "".
std::string FirstDifference(const Outputs& got, const Outputs& want) {
  const std::pair<const char*, const quillet_test::OutputArray Outputs::*> arrays[] = {
      {"sums", &Outputs::sums}, {"resid_w", &Outputs::resid_w}, {"info", &Outputs::info},
      {"coef", &Outputs::coef}, {"dev", &Outputs::dev}};
  for (const auto& [name, array] : arrays) {
    const quillet_test::OutputArray& g = got.*array;
    const quillet_test::OutputArray& w = want.*array;
    const std::size_t i =
        quillet_test::FirstDifference(g.data(), w.data(), w.size(), quillet_test::NaNs::kByBits);
    if (i < w.size()) {
      return std::string(name) + "[" + std::to_string(i) + "]: got " + quillet_test::Show(g[i]) +
             ", want " + quillet_test::Show(w[i]);
    }
  }
  return "";
}

// Starts `count` threads running body(t) for t = 0 .. count - 1, released
// together once all exist so that their calls overlap, and waits for them.
template <class Body>
void RunTogether(int count, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < count) std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread& th : threads) th.join();
}

// What one thread saw: how many calls differed, and the first of them.
struct Tally {
  int mismatches = 0;
  std::string first;
  void Note(const std::string& difference, const std::string& where) {
    if (!difference.empty() && mismatches++ == 0) first = where + ": " + difference;
  }
};

// The contract lets concurrent calls share anything they only read: two
// threads per problem call both exported functions on the same inputs, each
// into output arrays of its own, alternating which function comes first.
TEST(Threads, SharedInputsGiveEveryThreadTheSingleThreadedBits) {
  const std::vector<Problem> problems = {
      quillet_test::MakeProblem(97, 45, 1, Values::kOrdinary),
      quillet_test::MakeProblem(64, 33, 2, Values::kOrdinary),
      quillet_test::MakeProblem(13, 130, 3, Values::kOrdinary),
      quillet_test::MakeProblem(250, 17, 4, Values::kSpecial)};
  const Entry exported{quillet_test::Kind::kExported, quillet::Target::kBaseline};
  std::vector<Outputs> single;
  for (const Problem& pr : problems) {
    single.emplace_back(pr);
    quillet_test::Call(exported, pr, single.back());
    quillet_test::ExpectMatchesTheLoop(exported, single.back(), quillet_test::ExpectedOf(pr));
  }
  ASSERT_FALSE(HasFailure()) << "a single-threaded call is already wrong";

  constexpr int kThreads = 8;
  constexpr int kIterations = 200;
  std::vector<Tally> tally(kThreads);
  RunTogether(kThreads, [&](int t) {
    const std::size_t k = static_cast<std::size_t>(t) % problems.size();
    const Problem& pr = problems[k];
    Outputs got(pr);
    for (int it = 0; it < kIterations; ++it) {
      got.Reset();
      if ((it + t) % 2 == 0) {
        quillet_test::Call(exported, pr, got);
      } else {
        quillet_test::CalcDevBinary(exported, pr.x.data(), &pr.n, &pr.p, pr.y.data(),
                                    pr.mu.data(), pr.eta.data(), pr.var_w.data(), pr.w.data(),
                                    got.resid_w.data(), pr.penalty.data(), got.info.data(),
                                    got.coef.data(), got.dev.data());
        quillet_test::PreSum(exported, pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(),
                             got.sums.data());
      }
      tally[t].Note(FirstDifference(got, single[k]),
                    "problem " + std::to_string(k) + ", iteration " + std::to_string(it));
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(tally[t].mismatches, 0) << "thread " << t << ", first at " << tally[t].first;
  }
}

// Eight threads, each with arrays of its own shape (special values in every
// other thread), call every entry over and over at the same time.
TEST(Threads, EveryEntryOnSeparateArraysGivesTheSingleCallBits) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::vector<Entry> entries;
  for (const Entry& e : quillet_test::AllEntries()) {
    if (quillet_test::EntrySupported(e)) entries.push_back(e);
  }
  std::vector<Problem> problems;
  std::vector<std::vector<Outputs>> single(kThreads);  // per thread, per entry
  for (int t = 0; t < kThreads; ++t) {
    problems.push_back(quillet_test::MakeProblem(13 + 9 * t, 5 + 7 * t, 100 + t,
                                                 t % 2 ? Values::kSpecial : Values::kOrdinary));
    for (const Entry& e : entries) {
      single[t].emplace_back(problems[t]);
      quillet_test::Call(e, problems[t], single[t].back());
    }
  }
  std::vector<Tally> tally(kThreads);
  RunTogether(kThreads, [&](int t) {
    const Problem mine = problems[t];  // this thread's own copy of the inputs
    Outputs got(mine);
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t k = 0; k < entries.size(); ++k) {
        got.Reset();
        quillet_test::Call(entries[k], mine, got);
        tally[t].Note(FirstDifference(got, single[t][k]),
                      quillet_test::EntryName(entries[k]) + " in round " + std::to_string(round));
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(tally[t].mismatches, 0) << "thread " << t << ", first: " << tally[t].first;
  }
}

}  // namespace
