// The fused multiply-add emulation of targets without FMA instructions
// (src/exact_fma.h) and the exp and log cores built on it
// (src/exp_log_nofma.h), against the C library's fma: the FMA instruction on
// a CPU that has one, glibc's own exact software routine elsewhere. Either
// way the reference shares no code with what it checks.
//
// Every comparison is bit for bit. Random operands cover the documented
// ranges; adversarial ones are built to hit what an emulation gets wrong:
// exact ties after the first rounding, massive cancellation, sums that
// cross a power of two, zeros of both signs, arguments of exp next to the
// points where its reduction changes, arguments of log next to its table's
// boundaries and centres.
//
// The default number of cases keeps the program to seconds. Setting
// QUILLET_FMA_TEST_SCALE=N runs N times as many (the proof run: N = 100
// gives a few hundred million fused operations and tens of millions of exp
// and log arguments per family).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "random.h"
#include "bits.h"

// The test's own compilation of the per-target headers, for the instruction
// set this file is built with: plain x86-64, which has no FMA.
#define QUILLET_TARGET_NS emulated_fma_test
#include "exp_log.h"
#include "lanes_scalar.h"

namespace {

namespace ns = quillet::emulated_fma_test;
using ns::exact_fma::ExactFma;
using ns::exact_fma::MulAddNear;
using ns::exact_fma::MulAddSmall;
using quillet_test::SameBits;
using quillet_test::Show;

#ifndef QUILLET_EMULATED_FMA
#error "this test must be built without FMA instructions, as the baseline target is"
#endif

// The fused formulation with the C library's fma: the reference for the
// cores. (A type of its own, so that ExpCore and LogCore take their fused
// code rather than the unfused specialisation of ScalarLanes.)
struct LibcFmaLanes : ns::ScalarLanes {};

double ReferenceExp(double t) { return ns::ExpCore<LibcFmaLanes>(t); }
template <bool kSubnormal>
double ReferenceLog(double q) {
  return ns::LogCore<LibcFmaLanes, kSubnormal>(q);
}

std::uint64_t Scale() {
  const char* s = std::getenv("QUILLET_FMA_TEST_SCALE");
  const long v = s == nullptr ? 1 : std::strtol(s, nullptr, 10);
  return v > 0 ? static_cast<std::uint64_t>(v) : 1;
}

using quillet_test::Rng;

// A random significand in [1, 2): either all 52 bits random or only a few
// set, which makes exact ties and exact cancellations common.
double Significand(Rng& g) {
  if (g.Next() & 1) return 1.0 + static_cast<double>(g.Next() >> 12) * 0x1p-52;
  std::uint64_t m = 0;
  const int bits = static_cast<int>(g.Below(4));
  for (int i = 0; i < bits; ++i) m |= std::uint64_t{1} << g.Below(52);
  return 1.0 + static_cast<double>(m) * 0x1p-52;
}

// sign * significand * 2^e, e uniform in [lo, hi].
double WithExponent(Rng& g, int lo, int hi) {
  return g.Sign() * std::ldexp(Significand(g), lo + static_cast<int>(g.Below(hi - lo + 1)));
}

std::string Args(double a, double b, double c) {
  return "a = " + Show(a) + ", b = " + Show(b) + ", c = " + Show(c);
}

// --------------------------------------------------------------- ExactFma

// Operands inside ExactFma's documented range: |a|, |b| < 2^995, a*b zero or
// at least 2^-969 in magnitude.
struct FmaCase {
  double a, b, c;
};

using CaseMaker = std::function<FmaCase(Rng&)>;

struct FmaFamily {
  const char* name;
  CaseMaker make;
};

const FmaFamily kFmaFamilies[] = {
    // Independent magnitudes: c anywhere from far below to far above a*b.
    {"independent",
     [](Rng& g) {
       const double a = WithExponent(g, -480, 480);
       const double b = WithExponent(g, -480, 480);
       const int e = std::ilogb(a * b);
       return FmaCase{a, b, WithExponent(g, std::max(e - 120, -1074), std::min(e + 120, 990))};
     }},
    // c close to -RN(a*b): the result is the product's rounding error or a
    // few ulps around it (massive cancellation).
    {"cancellation",
     [](Rng& g) {
       const double a = WithExponent(g, -200, 200);
       const double b = WithExponent(g, -200, 200);
       double c = -(a * b);
       const int steps = static_cast<int>(g.Below(5)) - 2;
       for (int i = 0; i < std::abs(steps); ++i) c = std::nextafter(c, steps > 0 ? INFINITY : -INFINITY);
       return FmaCase{a, b, c};
     }},
    // c a signed power of two near a*b's binade, with sparse significands:
    // sums land exactly on rounding midpoints and on powers of two.
    {"ties",
     [](Rng& g) {
       const double a = WithExponent(g, -30, 30);
       const double b = WithExponent(g, -30, 30);
       const int e = std::ilogb(a * b) + static_cast<int>(g.Below(120)) - 60;
       const double c = g.Sign() * std::ldexp(g.Below(4) == 0 ? 1.0 : Significand(g), e);
       return FmaCase{a, b, c};
     }},
    // Zeros of either sign in every position.
    {"zeros",
     [](Rng& g) {
       const double z = g.Sign() * 0.0;
       switch (g.Below(4)) {
         case 0:
           return FmaCase{z, WithExponent(g, -100, 100), g.Sign() * 0.0};
         case 1:
           return FmaCase{WithExponent(g, -100, 100), z, WithExponent(g, -100, 100)};
         case 2: {
           const double a = WithExponent(g, -100, 100);
           return FmaCase{a, WithExponent(g, -100, 100), z};
         }
         default:
           return FmaCase{z, z, z};
       }
     }},
};

TEST(ExactFma, MatchesTheCLibrary) {
  const std::uint64_t count = 2000000 * Scale();
  for (const FmaFamily& family : kFmaFamilies) {
    Rng rng(0xfa11 + std::strlen(family.name));
    for (std::uint64_t i = 0; i < count; ++i) {
      const FmaCase k = family.make(rng);
      const double want = std::fma(k.a, k.b, k.c);
      const double got = ExactFma(k.a, k.b, k.c);
      if (!SameBits(got, want)) {
        FAIL() << family.name << ": " << Args(k.a, k.b, k.c) << ": got " << Show(got) << ", want "
               << Show(want);
      }
    }
  }
}

// ------------------------------------------------- MulAddSmall, MulAddNear

// Operands within MulAddSmall's conditions (8 |RN(a*b)| <= |c|, |c| >=
// 2^-900), the product from 3 to 60 binades below c, half of the time with
// sparse significands so that ties are frequent. An unflagged result must be
// the fused one, and ties must actually occur and be flagged.
TEST(MulAddSmall, UnflaggedResultsAreTheFusedOnes) {
  const std::uint64_t count = 4000000 * Scale();
  Rng rng(0x5a11);
  std::uint64_t flagged = 0, differ = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const double c = WithExponent(rng, -800, 800);
    const double a = WithExponent(rng, -20, 20);
    const int target = std::ilogb(c) - 3 - static_cast<int>(rng.Below(58));
    const double b = rng.Sign() * std::ldexp(Significand(rng), target - std::ilogb(a));
    if (8.0 * std::fabs(a * b) > std::fabs(c)) continue;
    bool bad = false;
    const double got = MulAddSmall(a, b, c, &bad);
    const double want = std::fma(a, b, c);
    flagged += bad;
    differ += !SameBits(got, want);
    if (!bad && !SameBits(got, want)) {
      FAIL() << Args(a, b, c) << ": unflagged " << Show(got) << ", fused " << Show(want);
    }
  }
  // The sparse significands make ties, a few of which round the other way.
  EXPECT_GT(differ, 0u) << "no case exercised the flag";
  EXPECT_LT(flagged, count / 20) << "flags are meant to be rare";
}

// MulAddNear gets a nearby factor: a within a few ulps of the fused
// operation's A, with the bound on |A*b - RN(a*b)| computed here from how far
// apart they are. Unflagged results must be RN(A*b + c).
TEST(MulAddNear, UnflaggedResultsAreTheFusedOnesOfTheExactFactor) {
  const std::uint64_t count = 4000000 * Scale();
  Rng rng(0x4ea5);
  std::uint64_t unflagged = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const double c = WithExponent(rng, -500, 500);
    const double big_a = WithExponent(rng, -20, 20);
    const int target = std::ilogb(c) - 4 - static_cast<int>(rng.Below(40));
    const double b = rng.Sign() * std::ldexp(Significand(rng), target - std::ilogb(big_a));
    double a = big_a;
    const int steps = static_cast<int>(rng.Below(9)) - 4;
    for (int s = 0; s < std::abs(steps); ++s) a = std::nextafter(a, steps > 0 ? INFINITY : -INFINITY);
    // |A*b - RN(a*b)| <= |A - a| |b| + ulp(a*b) / 2, both exact or rounded
    // up here by a generous factor.
    const double bound =
        (std::fabs(big_a - a) * std::fabs(b) + std::ldexp(1.0, std::ilogb(a * b) - 53)) * 1.001;
    if (8.0 * std::fabs(a * b) > std::fabs(c) || bound >= std::ldexp(1.0, std::ilogb(c) - 57)) continue;
    bool bad = false;
    const double got = MulAddNear(a, b, c, bound, &bad);
    const double want = std::fma(big_a, b, c);
    if (!bad) {
      ++unflagged;
      if (!SameBits(got, want)) {
        FAIL() << "A = " << Show(big_a) << ", " << Args(a, b, c) << ", bound " << Show(bound)
               << ": unflagged " << Show(got) << ", fused " << Show(want);
      }
    }
  }
  EXPECT_GT(unflagged, count / 2);
}

// ------------------------------------------------------------ exp and log

struct CoreFamily {
  const char* name;
  std::function<double(Rng&)> make;
};

constexpr double kLn2Over16 = 0.6931471805599453 / 16;

// Arguments of exp inside the core's domain [-708, 708], plus (last family)
// values outside it, where only the absence of a slow path matters.
const CoreFamily kExpFamilies[] = {
    {"uniform", [](Rng& g) { return g.Uniform(-708.0, 708.0); }},
    {"deviance_range", [](Rng& g) { return g.Uniform(-40.0, 40.0); }},
    // Next to k ln2/16, where the reduced argument r is tiny and may nearly
    // cancel the table's tail, and next to the midpoints where k changes.
    {"reduction_edges",
     [](Rng& g) {
       const double k = static_cast<double>(static_cast<std::int64_t>(g.Below(32687)) - 16343);
       const double at = k * kLn2Over16 + (g.Below(2) ? 0.0 : kLn2Over16 / 2);
       double t = at + g.Sign() * std::ldexp(g.Uniform(0.0, 1.0), -static_cast<int>(g.Below(60)));
       const int steps = static_cast<int>(g.Below(7)) - 3;
       for (int i = 0; i < std::abs(steps); ++i) t = std::nextafter(t, steps > 0 ? INFINITY : -INFINITY);
       return std::fmin(std::fmax(t, -708.0), 708.0);
     }},
    // Tiny arguments, zeros and subnormals.
    {"tiny",
     [](Rng& g) {
       if (g.Below(16) == 0) return g.Sign() * 0.0;
       return g.Sign() * std::ldexp(Significand(g), -static_cast<int>(g.Below(1075)));
     }},
    // Every bit pattern of magnitude up to 708.
    {"bit_patterns",
     [](Rng& g) {
       for (;;) {
         double v;
         const std::uint64_t bits = g.Next();
         std::memcpy(&v, &bits, sizeof v);
         if (std::fabs(v) <= 708.0) return v;
       }
     }},
    // Near the ends of the fast path and of the domain.
    {"range_edges",
     [](Rng& g) {
       static const double kEdges[] = {-708.0, 708.0, -600.0, -36.0, 36.0};
       double t = kEdges[g.Below(5)];
       const int steps = static_cast<int>(g.Below(4001)) - 2000;
       for (int i = 0; i < std::abs(steps); ++i) t = std::nextafter(t, steps > 0 ? INFINITY : -INFINITY);
       return std::fmin(std::fmax(t, -708.0), 708.0);
     }},
};

// Positive normal arguments of log.
const CoreFamily kLogFamilies[] = {
    {"probabilities", [](Rng& g) { return std::fmax(g.Uniform(0.0, 1.0), 0x1p-1022); }},
    {"bit_patterns",
     [](Rng& g) {
       const std::uint64_t bits = 0x0010000000000000u + g.Below(0x7fe0000000000000u);
       double v;
       std::memcpy(&v, &bits, sizeof v);
       return v;
     }},
    // 1 +- 2^-k: log near 0, where the low-order terms are all that is left.
    {"near_one",
     [](Rng& g) {
       return 1.0 + g.Sign() * std::ldexp(g.Uniform(0.0, 1.0), -static_cast<int>(1 + g.Below(60)));
     }},
    // Next to each table interval's edges and centre (reduced argument near
    // its extremes or near 0), scaled by a random power of two.
    {"table_points",
     [](Rng& g) {
       const std::size_t i = g.Below(16);
       double z;
       if (g.Below(2)) {
         z = 1.0 / quillet::tables::kLogInvC[i];
       } else {
         const std::uint64_t bits = quillet::tables::kLogOff + (static_cast<std::uint64_t>(i) << 48);
         std::memcpy(&z, &bits, sizeof z);
         if (z >= 1.0 - 1.0 / 3) z = std::ldexp(z, -1) < 0.698 ? z : std::ldexp(z, -1);
       }
       const int steps = static_cast<int>(g.Below(2001)) - 1000;
       for (int k = 0; k < std::abs(steps); ++k) z = std::nextafter(z, steps > 0 ? INFINITY : 0.0);
       return std::ldexp(z, static_cast<int>(g.Below(2001)) - 1000);
     }},
};

// Runs `got` and `want` on count arguments of each family and reports the
// first difference.
template <class Got, class Want>
void CompareCore(const char* what, const CoreFamily* families, std::size_t family_count,
                 std::uint64_t count, Got got, Want want) {
  for (std::size_t f = 0; f < family_count; ++f) {
    Rng rng(0xc0de + f * 977 + std::strlen(what));
    for (std::uint64_t i = 0; i < count; ++i) {
      const double v = families[f].make(rng);
      const double g = got(v);
      const double w = want(v);
      if (!SameBits(g, w)) {
        FAIL() << what << ", family " << families[f].name << ": argument " << Show(v) << ": got "
               << Show(g) << ", fused " << Show(w);
      }
    }
  }
}

TEST(EmulatedCores, ExpIsTheFusedExp) {
  CompareCore("exp", kExpFamilies, std::size(kExpFamilies), 400000 * Scale(),
              [](double t) { return ns::ExpCore<ns::ScalarLanes>(t); }, ReferenceExp);
}

TEST(EmulatedCores, LogIsTheFusedLog) {
  CompareCore("log", kLogFamilies, std::size(kLogFamilies), 400000 * Scale(),
              [](double q) { return ns::LogCore<ns::ScalarLanes>(q); }, ReferenceLog<false>);
}

// The subnormal variant: q scaled by 2^52 with the exponent corrected.
TEST(EmulatedCores, LogOfScaledSubnormalsIsTheFusedLog) {
  const CoreFamily subnormals[] = {
      {"subnormals", [](Rng& g) {
         const std::uint64_t bits = 1 + g.Below(0x000fffffffffffffu);
         double v;
         std::memcpy(&v, &bits, sizeof v);
         return v * 0x1p52;
       }}};
  CompareCore("log (subnormal q)", subnormals, 1, 400000 * Scale(),
              [](double q) { return ns::LogCore<ns::ScalarLanes, true>(q); }, ReferenceLog<true>);
}

// The exact path the cores fall back to, on every argument rather than on
// the few that fail a check.
TEST(EmulatedCores, FallbackPathIsTheFusedFormulation) {
  CompareCore("exp fallback", kExpFamilies, std::size(kExpFamilies), 100000 * Scale(),
              [](double t) { return ns::nofma::ExpCoreExact(t); }, ReferenceExp);
  CompareCore("log fallback", kLogFamilies, std::size(kLogFamilies), 100000 * Scale(),
              [](double q) { return ns::nofma::LogCoreExact<false>(q); }, ReferenceLog<false>);
}

}  // namespace
