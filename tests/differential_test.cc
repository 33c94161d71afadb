// Every target's kernels, in both exp/log variants, and the exported functions
// against the straightforward scalar loop (tests/support/reference.h) on
// random shapes and families of values.
//
// What must hold, on every target this CPU runs:
//  - sums, info, coef and resid_w are the loop's bits (NaNs match by class:
//    payloads are not part of the contract), and info is pre_sum's sums;
//  - with the C library's exp and log (the libm entries) dev is the loop's
//    bits;
//  - with our own exp and log, dev is what 1-ulp exp and log may give
//    (tests/support/deviance_bound.h: the loop's class, and within the bound
//    there when finite), and it is the same bits on every target;
//  - nothing is written next to the output arrays.
//
// A failure names the family, the shape, the seed and the first column (or
// row) that differs, with both values in decimal and hex.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compare.h"
#include "constants.h"
#include "entries.h"
#include "entry_test.h"
#include "kernels.h"
#include "problem.h"
#include "random.h"

namespace {

using quillet::Target;
using quillet_test::Entry;
using quillet_test::EntryName;
using quillet_test::Kind;
using quillet_test::Outputs;
using quillet_test::Problem;
using quillet_test::Rng;
using quillet_test::SameArray;

using quillet_test::kInf;
using quillet_test::kNaN;

// ---------------------------------------------------------------- families

// A well-behaved current fit, which every family starts from: eta around 0,
// mu its logistic transform, var_w = mu (1 - mu), small integer weights, 0/1
// responses drawn from mu, Gaussian columns and positive penalties.
void FillBase(Problem& pr, Rng& rng) {
  for (std::int32_t j = 0; j < pr.n; ++j) {
    pr.eta[j] = 1.5 * rng.Gauss();
    pr.mu[j] = 1.0 / (1.0 + std::exp(-pr.eta[j]));
    pr.var_w[j] = pr.mu[j] * (1.0 - pr.mu[j]);
    pr.w[j] = 1.0 + static_cast<double>(rng.Below(3));
    pr.y[j] = rng.Chance(pr.mu[j]) ? 1.0 : 0.0;
  }
  for (double& v : pr.penalty) v = rng.Uniform(0.1, 2.0);
  for (double& v : pr.x) v = rng.Gauss();
}

void FillGaussian(Problem&, Rng&) {}

// 0/1/2 allele counts, about 70% zeros, so that many small columns are all 0.
void FillGenotype(Problem& pr, Rng& rng) {
  for (double& v : pr.x) {
    const double u = rng.Uniform();
    v = u < 0.7 ? 0.0 : u < 0.9 ? 1.0 : 2.0;
  }
  for (double& v : pr.w) v = 1.0;
}

// Entries of 1e150..1e300, whose squares overflow, mixed column by column
// with ordinary ones so that a group of columns holds both.
void FillHuge(Problem& pr, Rng& rng) {
  const std::size_t n = static_cast<std::size_t>(pr.n);
  for (std::size_t i = 0; i < static_cast<std::size_t>(pr.p); ++i) {
    if (rng.Chance(0.3)) continue;
    for (std::size_t j = 0; j < n; ++j) {
      pr.x[i * n + j] = rng.Sign() * std::pow(10.0, rng.Uniform(150.0, 300.0));
    }
  }
  // Weights up to and beyond DBL_MAX / 2, where -2 w would overflow: the
  // term must be formed as (log(q) * -2) * w.
  for (double& v : pr.w) {
    const double u = rng.Uniform();
    if (u < 0.1) {
      v = std::pow(10.0, rng.Uniform(150.0, 300.0));
    } else if (u < 0.15) {
      v = rng.Uniform(0.5, 1.0) * 1.7976931348623157e308;
    }
  }
}

// Subnormal entries, squares that underflow, tiny weights and variance
// factors, and penalties down in the subnormals (whose reciprocal overflows).
void FillTiny(Problem& pr, Rng& rng) {
  for (double& v : pr.x) {
    if (rng.Chance(0.5)) {
      v = rng.Sign() * static_cast<double>(rng.Next() & 0xfffffffffffffu) * 0x1p-1074;
    } else {
      v = rng.Gauss() * std::pow(10.0, -rng.Uniform(140.0, 170.0));
    }
  }
  for (double& v : pr.var_w) v *= std::pow(10.0, -rng.Uniform(0.0, 300.0));
  for (double& v : pr.w) {
    if (rng.Chance(0.3)) v = std::pow(10.0, -rng.Uniform(0.0, 300.0));
  }
  for (double& v : pr.penalty) {
    if (rng.Chance(0.5)) v = std::pow(10.0, -rng.Uniform(300.0, 320.0));
  }
}

// Negative and zero weights (negative contributions everywhere, nothing
// clamped) and penalties of either sign, so info + penalty may come near 0.
void FillNegativeWeights(Problem& pr, Rng& rng) {
  for (double& v : pr.w) {
    const double u = rng.Uniform();
    v = u < 0.15 ? 0.0 : u < 0.3 ? -static_cast<double>(1 + rng.Below(3)) : rng.Uniform(-2.0, 2.0);
  }
  for (double& v : pr.penalty) v = rng.Uniform(-1.0, 2.0);
}

// Responses other than 0 and 1 are non-events for the deviance but enter the
// residual with their value; a NaN response (in some problems) makes every
// score, and so every coef and dev, NaN.
void FillResponses(Problem& pr, Rng& rng) {
  static const double kResponses[] = {0.0, 1.0, 0.5, 2.0, -1.0};
  for (double& v : pr.y) v = rng.Pick(kResponses);
  if (pr.n > 0 && rng.Chance(0.25)) pr.y[rng.Below(static_cast<std::size_t>(pr.n))] = kNaN;
}

// t = -((x coef) + eta) outside [-36, 708] in some rows, which the kernels
// send through their per-lane scalar path. Half the problems are wild: eta
// spread over [-800, 800] and coef driven large by tiny information and
// penalties, so most columns end non-finite. The other half keep most
// columns finite: a few rows sit at the places where exp and log change
// behaviour (the 1 - m cliff near 53 ln 2 = 36.74, exp overflow at 709.78,
// exp underflow at -745.13) with the response that keeps their term finite.
void FillExtremeT(Problem& pr, Rng& rng) {
  struct Edge {
    double eta, y;
  };
  static const Edge kEdges[] = {{36.0, 0.0},    {36.7, 0.0},   {36.73, 0.0},    {37.0, 1.0},
                                {-708.5, 1.0},  {-709.7, 1.0}, {-709.78, 1.0},  {-709.79, 0.0},
                                {-745.2, 0.0},  {745.2, 1.0},  {-36.5, 0.0},    {40.0, 1.0}};
  static const double kOtherNonEvents[] = {0.5, 2.0, -1.0};
  const bool wild = rng.Chance(0.5);
  for (std::int32_t j = 0; j < pr.n; ++j) {
    const double u = rng.Uniform();
    if (wild && u < 0.3) {
      pr.eta[j] = rng.Uniform(-800.0, 800.0);
    } else if (u < (wild ? 0.6 : 0.1)) {
      const Edge edge = rng.Pick(kEdges);
      pr.eta[j] = edge.eta + rng.Uniform(-1e-3, 1e-3);
      if (!wild) pr.y[j] = edge.y;
      // Other non-events on the scalar path: 0.5, 2 and -1 must not count as
      // events there either.
      if (edge.y == 0.0 && rng.Chance(0.5)) pr.y[j] = rng.Pick(kOtherNonEvents);
    }
    if (wild) pr.var_w[j] *= std::pow(10.0, -rng.Uniform(0.0, 8.0));
  }
  if (wild) {
    for (double& v : pr.penalty) v = std::pow(10.0, rng.Uniform(-10.0, 0.0));
  }
}

// NaN and infinities sprinkled into x (always), eta, penalty and w. A
// non-finite w reaches every column through resid_w, so it comes last and
// alone in a quarter of the problems.
void FillSprinkled(Problem& pr, Rng& rng) {
  static const double kSpecial[] = {kNaN, kInf, -kInf};
  const std::size_t mode = rng.Below(4);
  for (double& v : pr.x) {
    if (rng.Chance(0.03)) v = rng.Pick(kSpecial);
  }
  if (mode >= 1) {
    for (double& v : pr.eta) {
      if (rng.Chance(0.05)) v = rng.Pick(kSpecial);
    }
  }
  if (mode == 2) {
    for (double& v : pr.penalty) {
      if (rng.Chance(0.05)) v = rng.Pick(kSpecial);
    }
  }
  if (mode == 3 && pr.n > 0) pr.w[rng.Below(static_cast<std::size_t>(pr.n))] = rng.Pick(kSpecial);
}

struct Family {
  const char* name;
  void (*fill)(Problem&, Rng&);
};

const Family kFamilies[] = {
    {"gaussian", FillGaussian},
    {"genotype", FillGenotype},
    {"huge", FillHuge},
    {"tiny", FillTiny},
    {"negative_weights", FillNegativeWeights},
    {"responses", FillResponses},
    {"extreme_t", FillExtremeT},
    {"sprinkled", FillSprinkled},
};

struct Shape {
  std::int32_t n, p;
};

// Every n mod 8 against every p mod 32 (the widest target transposes blocks
// of 8 rows and works on groups of 8 columns; the narrower targets' sizes
// divide those), with n up to 71 and p up to 95, n = 0 and p = 0 among them,
// plus a few larger shapes. The deviance terms are formed in steps of six row
// blocks (48 rows on the widest target, 24 on AVX2), then block by block: n
// up to 71 gives zero and one step with every remainder, and the larger
// shapes several steps. The last shape's groups are too long to stay in
// cache between their sums and their deviance on every target of four lanes
// or more (over 1 MiB of rows at four lanes): each group's sums then get a
// pass of their own, and its own columns are read ahead again for its
// deviance; nine columns make a partial last group at every width.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  Rng rng(0x5ea9e5);
  for (std::int32_t k = 0; k < 256; ++k) {
    shapes.push_back({k % 8 + 8 * static_cast<std::int32_t>(rng.Below(9)),
                      k / 8 + 32 * static_cast<std::int32_t>(rng.Below(3))});
  }
  shapes.push_back({300, 97});
  shapes.push_back({1001, 35});
  shapes.push_back({37, 1025});
  shapes.push_back({32771, 9});
  return shapes;
}

Problem FamilyProblem(Shape shape, const Family& family, std::uint64_t seed) {
  Problem pr(shape.n, shape.p);
  Rng rng(seed);
  FillBase(pr, rng);
  family.fill(pr, rng);
  return pr;
}

std::uint64_t SeedOf(std::size_t family_index, std::size_t shape_index) {
  return 0x9001u + (static_cast<std::uint64_t>(family_index) << 32) + shape_index;
}

std::string CaseName(const Family& family, std::size_t index, Shape shape, std::uint64_t seed) {
  std::ostringstream s;
  s << "family " << family.name << ", shape #" << index << " (n = " << shape.n
    << ", p = " << shape.p << "), seed " << seed;
  return s.str();
}

// ------------------------------------------------------------------ tests

struct TargetFamily {
  Target target;
  std::size_t family;  // index into kFamilies
};

std::string Name(const TargetFamily& tf) {
  return EntryName({Kind::kDefault, tf.target}) + "_" + kFamilies[tf.family].name;
}

void PrintTo(const TargetFamily& tf, std::ostream* os) { *os << Name(tf); }

std::vector<TargetFamily> AllTargetFamilies() {
  std::vector<TargetFamily> all;
  for (Target t : quillet_test::AllTargets()) {
    for (std::size_t f = 0; f < std::size(kFamilies); ++f) all.push_back({t, f});
  }
  return all;
}

Entry EntryOf(const TargetFamily& tf) { return {Kind::kDefault, tf.target}; }

using TargetDifferential = quillet_test::EntryTest<TargetFamily>;

TEST_P(TargetDifferential, MatchesTheLoop) {
  const Target target = GetParam().target;
  const std::size_t f = GetParam().family;
  const std::vector<Shape> shapes = Shapes();
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const std::uint64_t seed = SeedOf(f, s);
    SCOPED_TRACE(CaseName(kFamilies[f], s, shapes[s], seed));
    const Problem pr = FamilyProblem(shapes[s], kFamilies[f], seed);
    const quillet_test::Expected want = quillet_test::ExpectedOf(pr);
    for (Kind kind : {Kind::kDefault, Kind::kLibm}) {
      const Entry e{kind, target};
      SCOPED_TRACE(EntryName(e));
      Outputs got(pr);
      quillet_test::Call(e, pr, got);
      quillet_test::ExpectMatchesTheLoop(e, got, want);
    }
    if (HasFailure()) return;  // the first failing case says it all
  }
}

INSTANTIATE_TEST_SUITE_P(AllTargets, TargetDifferential, ::testing::ValuesIn(AllTargetFamilies()),
                         [](const ::testing::TestParamInfo<TargetFamily>& info) {
                           return Name(info.param);
                         });

// Parameter: an index into kFamilies.
class FamilyDifferential : public ::testing::TestWithParam<std::size_t> {};

// Our exp and log are built from exact operations only, so the deviance is
// the same bits whatever the lane width and whichever path (vector core or
// per-lane scalar) an entry took.
TEST_P(FamilyDifferential, DevianceIsTheSameBitsOnEveryTarget) {
  const std::size_t f = GetParam();
  std::vector<Entry> entries;
  for (Target t : quillet_test::AllTargets()) {
    if (quillet::TargetSupported(t)) entries.push_back({Kind::kDefault, t});
  }
  if (entries.size() < 2) GTEST_SKIP() << "this CPU runs only the baseline target";
  const std::vector<Shape> shapes = Shapes();
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const std::uint64_t seed = SeedOf(f, s);
    SCOPED_TRACE(CaseName(kFamilies[f], s, shapes[s], seed));
    const Problem pr = FamilyProblem(shapes[s], kFamilies[f], seed);
    Outputs first(pr);
    quillet_test::Call(entries[0], pr, first);
    for (std::size_t k = 1; k < entries.size(); ++k) {
      SCOPED_TRACE(EntryName(entries[k]) + " against " + EntryName(entries[0]));
      Outputs got(pr);
      quillet_test::Call(entries[k], pr, got);
      EXPECT_TRUE(SameArray("dev", got.dev, first.dev));
    }
    if (HasFailure()) return;
  }
}

// The exported functions run the widest target's kernels: exact outputs are
// the loop's bits, and the whole dev array is the bits of one variant of the
// kernels (our exp and log, or the C library's in a QUILLET_LIBM build).
TEST_P(FamilyDifferential, ExportedFunctionsMatchTheLoop) {
  const std::size_t f = GetParam();
  const Entry exported{Kind::kExported, Target::kBaseline};
  const Entry own{Kind::kDefault, quillet::BestTarget()};
  const Entry libm{Kind::kLibm, quillet::BestTarget()};
  const std::vector<Shape> shapes = Shapes();
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const std::uint64_t seed = SeedOf(f, s);
    SCOPED_TRACE(CaseName(kFamilies[f], s, shapes[s], seed));
    const Problem pr = FamilyProblem(shapes[s], kFamilies[f], seed);
    Outputs own_out(pr), libm_out(pr), got(pr);
    quillet_test::Call(own, pr, own_out);
    quillet_test::Call(libm, pr, libm_out);
    quillet_test::Call(exported, pr, got);
    quillet_test::ExpectMatchesTheLoop(exported, got, quillet_test::ExpectedOf(pr));
    const bool is_own = SameArray("dev", got.dev, own_out.dev);
    const bool is_libm = SameArray("dev", got.dev, libm_out.dev);
    EXPECT_TRUE(is_own || is_libm) << "dev is neither " << EntryName(own) << "'s nor "
                                   << EntryName(libm) << "'s: "
                                   << SameArray("dev", got.dev, own_out.dev).message();
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, FamilyDifferential,
                         ::testing::Range<std::size_t>(0, std::size(kFamilies)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(kFamilies[info.param].name);
                         });

}  // namespace
