// What both harnesses share: turning fuzzer bytes into a small problem for
// either function, running it through every implementation at hand, and the
// checks that end the process with a readable description of the case.
//
// Input layout (every field one byte unless said otherwise):
//   n (mod 41), p (mod 71), the counts handed to the exported function
//   (low nibble for n, high nibble for p: the real count, 0, -1, -count or
//   INT32_MIN), then per row j: y, mu, eta, var_w, w (pre_sum: var_w, w);
//   then penalty per column (calc_dev_binary only); then x column after
//   column. Each value is a kind byte, followed by payload bytes for some
//   kinds (see Value()). Once the input runs out, the
//   bytes come from a generator seeded by the whole input, so a short input
//   still fills a large problem, and always the same one.
#ifndef QUILLET_FUZZ_FUZZ_PROBLEM_H_
#define QUILLET_FUZZ_FUZZ_PROBLEM_H_

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bits.h"
#include "entries.h"
#include "kernels.h"
#include "random.h"

namespace quillet_fuzz {

using quillet_test::BitsOf;
using quillet_test::FromBits;
using quillet_test::Show;

constexpr std::size_t kMaxRows = 40;
constexpr std::size_t kMaxCols = 70;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    state_ = 0xcbf29ce484222325ull ^ size;
    for (std::size_t i = 0; i < size; ++i) state_ = (state_ ^ data[i]) * 0x100000001b3ull;
  }

  std::uint8_t Byte() {
    if (pos_ < size_) return data_[pos_++];
    return static_cast<std::uint8_t>(quillet_test::SplitMix64(state_) >> 56);
  }

  std::uint64_t Bytes(int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = v << 8 | Byte();
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint64_t state_;
};

// One of sixteen values that stress the formulas: NaN, infinities, signed
// zeros, subnormals, the ends of the normal range, huge and tiny magnitudes,
// 0.5, 1, 2, -1 and any bit pattern at all.
inline double Special(Input& in, unsigned which) {
  const double inf = std::numeric_limits<double>::infinity();
  auto sign = [&](double v) { return in.Byte() & 1 ? -v : v; };
  auto scaled = [&](int exponent) {
    return sign(std::ldexp(1.0 + static_cast<double>(in.Bytes(2)) * 0x1p-16, exponent));
  };
  switch (which % 16) {
    case 0: return sign(std::numeric_limits<double>::quiet_NaN());
    case 1: return inf;
    case 2: return -inf;
    case 3: return 0.0;
    case 4: return -0.0;
    case 5: return sign(std::numeric_limits<double>::denorm_min());
    case 6: return sign(FromBits(in.Bytes(7) & 0x000fffffffffffffull));  // subnormal or 0
    case 7: return sign(DBL_MAX);
    case 8: return sign(DBL_MIN);
    case 9: return scaled(900 + in.Byte() % 124);    // huge
    case 10: return scaled(-1022 + in.Byte() % 100);  // tiny
    case 11: return 1.0;
    case 12: return 2.0;
    case 13: return -1.0;
    case 14: return 0.5;
    default: {
      // Any bits but those of a NaN with the sentinel's payload, which marks
      // unwritten outputs: a NaN input passes its payload to an output, and
      // on the way arithmetic may quiet it and a negation flip its sign, so
      // any of the four (quiet or signalling, either sign) can come out as
      // the sentinel itself. libFuzzer learns the constant from the
      // comparisons and finds them.
      constexpr std::uint64_t kSignAndQuiet = 0x8008000000000000ull;
      const std::uint64_t bits = in.Bytes(8);
      const bool sentinel = ((bits | kSignAndQuiet) ^ (1ull << 63)) == quillet_test::kSentinelBits;
      return FromBits(sentinel ? bits ^ 1 : bits);
    }
  }
}

// An ordinary value: an int16 scaled by one of 2^-8 .. 2^-23 (so within
// +-128, at many scales).
inline double Moderate(Input& in, unsigned kind) {
  return static_cast<double>(static_cast<std::int16_t>(in.Bytes(2))) *
         std::ldexp(1.0, -8 - static_cast<int>(kind % 16));
}

enum class Role { kX, kResponse, kEta, kPositive };

// Linear predictors where the deviance's evaluation changes course: the edges
// of the fast range (-36, 708), the non-event cliff near 53 ln 2, exp's
// overflow and underflow thresholds, and beyond.
constexpr double kEtaEdges[] = {
    36.0,   -36.0,   36.7368005696771, 36.75,   -708.0,  708.0,   709.78,  -709.78,
    709.79, -709.79, 745.13,           -745.13, 745.2,   -745.2,  40.0,    -40.0,
    1024.0, -1024.0, 1e6,              -1e6,    37.0,    -37.0,   0.0,     -0.0,
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN()};

// A value for an array of the given role: a kind byte chooses, payload bytes
// follow for some kinds. Specials are rare enough that most columns of 40 rows
// stay finite, so that the deviance bound is exercised as much as the classes.
inline double Value(Input& in, Role role) {
  const std::uint8_t kind = in.Byte();
  switch (role) {
    case Role::kX:
      return kind < 16 ? Special(in, kind) : Moderate(in, kind);
    case Role::kResponse: {
      // Mostly 0 and 1; exactly 1.0 is an event, anything else a non-event
      // (the residual uses the value itself).
      if (kind < 128) return kind & 1 ? 1.0 : 0.0;
      const double others[] = {0.5, 2.0, -1.0, 1.0 + DBL_EPSILON, 1.0 - DBL_EPSILON / 2,
                               std::numeric_limits<double>::quiet_NaN(), -0.0,
                               std::numeric_limits<double>::infinity()};
      if (kind < 144) return others[kind % 8];
      return Moderate(in, kind);
    }
    case Role::kEta: {
      if (kind < 64) {
        const double edge = kEtaEdges[kind % (sizeof kEtaEdges / sizeof kEtaEdges[0])];
        // The edge itself or a few ulps either side of it.
        const int ulps = static_cast<int>(in.Byte() % 9) - 4;
        double v = edge;
        for (int k = 0; k < ulps; ++k) v = std::nextafter(v, HUGE_VAL);
        for (int k = 0; k > ulps; --k) v = std::nextafter(v, -HUGE_VAL);
        return v;
      }
      if (kind < 80) return Special(in, kind);
      return Moderate(in, kind);
    }
    case Role::kPositive:  // weights, probabilities, penalties: mostly in (0, 4]
      if (kind < 112) return static_cast<double>(in.Bytes(2) + 1) * 0x1p-14;
      if (kind < 128) return Special(in, kind);
      return Moderate(in, kind);
  }
  return 0.0;
}

// A count as the exported function may receive it: the real one, or one that
// means "none" (0 or negative).
inline std::int32_t RawCount(std::size_t count, unsigned choice) {
  const std::int32_t c = static_cast<std::int32_t>(count);
  switch (choice % 8) {
    case 4: return 0;
    case 5: return -1;
    case 6: return -c;
    case 7: return std::numeric_limits<std::int32_t>::min();
    default: return c;
  }
}

struct Problem {
  std::size_t n = 0, p = 0;
  std::int32_t n_raw = 0, p_raw = 0;  // what the exported function gets
  std::vector<double> x, y, mu, eta, var_w, w, penalty;
};

inline Problem Decode(const std::uint8_t* data, std::size_t size, bool calc) {
  Input in(data, size);
  Problem pr;
  pr.n = in.Byte() % (kMaxRows + 1);
  pr.p = in.Byte() % (kMaxCols + 1);
  const std::uint8_t counts = in.Byte();
  pr.n_raw = RawCount(pr.n, counts & 15);
  pr.p_raw = RawCount(pr.p, counts >> 4);
  for (std::size_t j = 0; j < pr.n; ++j) {
    if (calc) {
      pr.y.push_back(Value(in, Role::kResponse));
      pr.mu.push_back(Value(in, Role::kPositive));
      pr.eta.push_back(Value(in, Role::kEta));
    }
    pr.var_w.push_back(Value(in, Role::kPositive));
    pr.w.push_back(Value(in, Role::kPositive));
  }
  if (calc) {
    for (std::size_t i = 0; i < pr.p; ++i) pr.penalty.push_back(Value(in, Role::kPositive));
  }
  for (std::size_t k = 0; k < pr.n * pr.p; ++k) pr.x.push_back(Value(in, Role::kX));
  return pr;
}

// ------------------------------------------------------------ comparing

// Prints the case (shape, counts, and the rows of the column concerned) and
// aborts, which libFuzzer reports as a crash and saves the input.
[[noreturn]] inline void Mismatch(const Problem& pr, const std::string& what, std::size_t column,
                                  const std::string& detail) {
  std::fprintf(stderr,
               "\nMISMATCH: %s\n  %s\n  n = %zu, p = %zu (exported function given %d, %d)\n",
               what.c_str(), detail.c_str(), pr.n, pr.p, pr.n_raw, pr.p_raw);
  if (column < pr.p) {
    if (!pr.penalty.empty()) {
      std::fprintf(stderr, "  column %zu, penalty %s\n", column, Show(pr.penalty[column]).c_str());
    }
    std::fprintf(stderr, "  row: x | var_w | w%s\n", pr.y.empty() ? "" : " | y | mu | eta");
    for (std::size_t j = 0; j < pr.n; ++j) {
      std::fprintf(stderr, "  %2zu: %a | %a | %a", j, pr.x[column * pr.n + j], pr.var_w[j],
                   pr.w[j]);
      if (!pr.y.empty()) std::fprintf(stderr, " | %a | %a | %a", pr.y[j], pr.mu[j], pr.eta[j]);
      std::fprintf(stderr, "\n");
    }
  }
  std::fflush(stderr);
  std::abort();
}

// Checks that got[0, count) is want's bits (NaN by class) and was written.
inline void ExpectSame(const Problem& pr, const std::string& who, const char* array,
                       const double* got, const double* want, std::size_t count,
                       bool per_column) {
  const std::size_t i = quillet_test::FirstDifference(got, want, count);
  if (i < count) {
    Mismatch(pr, who + ": " + array + "[" + std::to_string(i) + "]", per_column ? i : pr.p,
             "got " + Show(got[i]) + (quillet_test::IsSentinel(got[i]) ? " (never written)" : "") +
                 ", want " + Show(want[i]));
  }
}

// The entries whose kernels this CPU runs (every target's, in both exp/log
// variants); the exported functions are called by the harnesses with counts
// of their own.
inline std::vector<quillet_test::Entry> KernelEntries() {
  std::vector<quillet_test::Entry> out;
  for (const quillet_test::Entry& e : quillet_test::AllEntries()) {
    if (e.kind != quillet_test::Kind::kExported && quillet_test::EntrySupported(e)) {
      out.push_back(e);
    }
  }
  return out;
}

// The address of an array, or null when the call must not touch it: a read or
// write through it then crashes.
inline const double* Used(const std::vector<double>& v, bool used) {
  return used ? v.data() : nullptr;
}
inline double* Used(std::vector<double>& v, bool used) { return used ? v.data() : nullptr; }

}  // namespace quillet_fuzz

#endif  // QUILLET_FUZZ_FUZZ_PROBLEM_H_
