// Every target's kernels, in both variants, and the exported functions against
// the straightforward scalar loop (tests/support/reference.h) on random shapes
// and families of values.
//
// What must hold, on every target this CPU runs:
//  - sums, info, coef and resid_w are the loop's bits (NaNs match by class:
//    payloads are not part of the contract), and info is pre_sum's sums;
//  - with the C library's exp and log (the Libm sets) dev is the loop's bits;
//  - with our own exp and log, dev has the loop's NaN/inf class and otherwise
//    lies within the bound derived at DevBound, and it is the same bits on
//    every target;
//  - nothing is written outside the output arrays.
//
// A failure names the family, the shape, the seed and the first column (or
// row) that differs, with both values in decimal and hex.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "kernels.h"
#include "quillet.h"
#include "reference.h"

namespace {

using quillet::KernelSet;
using quillet::Target;

constexpr double kEps = 0x1p-52;  // 1 ulp of 1.0
constexpr double kInf = INFINITY;
constexpr double kNaN = NAN;

// ------------------------------------------------------------------ values

// A small generator of our own (splitmix64), so that a seed names the same
// data with any standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1p-53; }  // [0, 1)
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  std::size_t Below(std::size_t k) { return static_cast<std::size_t>(Next() % k); }
  bool Chance(double probability) { return Uniform() < probability; }
  double Sign() { return Chance(0.5) ? -1.0 : 1.0; }
  double Gauss() {  // Box-Muller
    const double r = std::sqrt(-2.0 * std::log(1.0 - Uniform()));
    return r * std::cos(6.283185307179586 * Uniform());
  }
  template <class T, std::size_t kSize>
  T Pick(const T (&choices)[kSize]) {
    return choices[Below(kSize)];
  }

 private:
  std::uint64_t state_;
};


using quillet_test::Show;
using quillet_test::SameBits;

enum class Class { kFinite, kNaN, kPlusInf, kMinusInf };
Class ClassOf(double v) {
  if (std::isnan(v)) return Class::kNaN;
  if (std::isinf(v)) return v > 0 ? Class::kPlusInf : Class::kMinusInf;
  return Class::kFinite;
}

// One call's inputs. Counts are never negative here: the exported shells'
// handling of counts of 0 or less is covered in public_api_test.cc.
struct Problem {
  std::int32_t n = 0;
  std::int32_t p = 0;
  std::vector<double> x, y, mu, eta, var_w, w, penalty;
  double X(std::size_t j, std::size_t i) const { return x[i * static_cast<std::size_t>(n) + j]; }
};

// Under AddressSanitizer (QUILLET_TEST_ASAN) the arrays are exactly sized and
// carry no canaries of their own: it sees every access outside them.

// An output array with canaries on both sides, which also fill the inside
// before the call: a write outside [0, size) breaks a canary, and an element
// never written still holds one.
class Guarded {
 public:
  explicit Guarded(std::size_t size) : size_(size), buf_(size + 2 * kGuard, Canary()) {}
  double* data() { return buf_.data() + kGuard; }
  const double* data() const { return buf_.data() + kGuard; }
  double operator[](std::size_t i) const { return buf_[kGuard + i]; }
  std::size_t size() const { return size_; }

  // A quiet NaN with a payload that no arithmetic on these inputs produces.
  static double Canary() {
    const std::uint64_t bits = 0x7ff8dead5afe0badu;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  static bool IsCanary(double v) {
    const double c = Canary();
    return std::memcmp(&v, &c, sizeof v) == 0;
  }

  // Whether a canary outside the array was overwritten, and the index of the
  // first one (relative to data(), so negative before the array).
  bool BrokenCanary(std::ptrdiff_t* where) const {
    for (std::size_t k = 0; k < buf_.size(); ++k) {
      if (k >= kGuard && k < kGuard + size_) continue;
      if (!IsCanary(buf_[k])) {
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
  static constexpr std::size_t kGuard = 8;
#endif
  std::size_t size_;
  std::vector<double> buf_;
};

struct Outputs {
  explicit Outputs(const Problem& pr)
      : sums(static_cast<std::size_t>(pr.p)),
        resid_w(static_cast<std::size_t>(pr.n)),
        info(static_cast<std::size_t>(pr.p)),
        coef(static_cast<std::size_t>(pr.p)),
        dev(static_cast<std::size_t>(pr.p)) {}
  Guarded sums, resid_w, info, coef, dev;
};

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
// with ordinary ones so that a panel holds both.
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
// shapes several steps.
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
  return shapes;
}

Problem MakeProblem(Shape shape, const Family& family, std::uint64_t seed) {
  Problem pr;
  pr.n = shape.n;
  pr.p = shape.p;
  const std::size_t n = static_cast<std::size_t>(shape.n);
  const std::size_t p = static_cast<std::size_t>(shape.p);
  pr.x.resize(n * p);
  for (auto* v : {&pr.y, &pr.mu, &pr.eta, &pr.var_w, &pr.w}) v->resize(n);
  pr.penalty.resize(p);
  Rng rng(seed);
  FillBase(pr, rng);
  family.fill(pr, rng);
  return pr;
}

std::uint64_t SeedOf(std::size_t family_index, std::size_t shape_index) {
  return 0x9001u + (static_cast<std::uint64_t>(family_index) << 32) + shape_index;
}

// ------------------------------------------------------------------ calls

void RunReference(const Problem& pr, Outputs& out) {
  quillet_ref::PreSum(pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(), out.sums.data());
  quillet_ref::CalcDevBinary(pr.x.data(), &pr.n, &pr.p, pr.y.data(), pr.mu.data(), pr.eta.data(),
                             pr.var_w.data(), pr.w.data(), out.resid_w.data(), pr.penalty.data(),
                             out.info.data(), out.coef.data(), out.dev.data());
}

void RunKernels(const KernelSet& k, const Problem& pr, Outputs& out) {
  const std::size_t n = static_cast<std::size_t>(pr.n);
  const std::size_t p = static_cast<std::size_t>(pr.p);
  k.pre_sum(pr.x.data(), n, p, pr.var_w.data(), pr.w.data(), out.sums.data());
  k.calc_dev_binary(pr.x.data(), n, p, pr.y.data(), pr.mu.data(), pr.eta.data(), pr.var_w.data(),
                    pr.w.data(), out.resid_w.data(), pr.penalty.data(), out.info.data(),
                    out.coef.data(), out.dev.data());
}

void RunExported(const Problem& pr, Outputs& out) {
  pre_sum(pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(), out.sums.data());
  calc_dev_binary(pr.x.data(), &pr.n, &pr.p, pr.y.data(), pr.mu.data(), pr.eta.data(),
                  pr.var_w.data(), pr.w.data(), out.resid_w.data(), pr.penalty.data(),
                  out.info.data(), out.coef.data(), out.dev.data());
}

// ------------------------------------------------------------------ checks

::testing::AssertionResult NothingOutside(const char* what, const Guarded& got) {
  std::ptrdiff_t where = 0;
  if (got.BrokenCanary(&where)) {
    return ::testing::AssertionFailure() << what << " of " << got.size()
                                         << " elements: written at index " << where;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameArray(const char* what, const Guarded& got, const Guarded& want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    // An element left as the canary would otherwise pass for an expected NaN.
    if (!SameBits(got[i], want[i]) || Guarded::IsCanary(got[i])) {
      return ::testing::AssertionFailure()
             << what << "[" << i << "]: got " << Show(got[i])
             << (Guarded::IsCanary(got[i]) ? " (never written)" : "") << ", want "
             << Show(want[i]);
    }
  }
  return NothingOutside(what, got);
}

// How far dev may lie from the loop's for column i when exp and log are each
// within 1 ulp of the true value (relative error at most eps = 2^-52) but not
// necessarily the C library's bits. Both sides start from the same t, since
// t involves no exp or log. Per term T = (log(q) * -2) * w:
//   e = exp(t)         each side within eps of the truth: relative gap <= 2 eps.
//   m = 1 / (e + 1)    inherits it (scaled by e/(e+1) <= 1), plus one rounding
//                      of the sum and one of the quotient on each side:
//                      relative gap <= 4 eps.
//   q = m              keeps that; q = 1 - m turns it into 4 eps m/q, plus eps
//                      for its own rounding on either side.
//   log(q)             turns a relative gap of q into the same absolute gap,
//                      and adds its own ulp on each side: 2 eps |log q|.
//   * -2 exact; * w    one rounding on each side: eps |T|.
// So |gap(T)| <= 2|w| eps (4 m/q + 1) + 3 eps |T| for a non-event and
// 8 |w| eps + 3 eps |T| for an event. We allow 4 eps |T| + 8 |w| eps (1 + m/q),
// which covers both with room for the second-order terms; m and q are taken in
// long double from the loop's t. The running sum rounds once per term on each
// side; rounding is monotonic, so each addition can widen the gap by at most
// an ulp of the partial sum on each side: 2 eps times the sum of |partial|.
// A subnormal m (t near 709.7) rounds by up to 2^-1075 absolute, under 5 eps
// relative there, which 4 eps |T| with |T| > 1400 covers many times over.
// The bound is only used when the loop's dev is finite, so every term is.
// The class itself could differ only where one ulp of exp decides whether
// e + 1 rounds to 1, i.e. t within about 1e-16 of -53 ln 2; no generated t is
// placed there (the edge values below are jittered around other points).
double DevBound(const Problem& pr, std::size_t i, double coef) {
  long double bound = 0.0L;
  long double partial_mass = 0.0L;
  double partial = 0.0;
  for (std::size_t j = 0; j < static_cast<std::size_t>(pr.n); ++j) {
    const double t = -((pr.X(j, i) * coef) + pr.eta[j]);
    const bool event = pr.y[j] == 1.0;
    const double m = 1.0 / (std::exp(t) + 1.0);
    const double term = (std::log(event ? m : 1.0 - m) * -2.0) * pr.w[j];
    const long double ml = 1.0L / (std::exp(static_cast<long double>(t)) + 1.0L);
    const long double ql = event ? ml : 1.0L - ml;
    bound += 4.0L * kEps * std::fabs(term) + 8.0L * kEps * std::fabs(pr.w[j]) * (1.0L + ml / ql);
    partial += term;
    partial_mass += std::fabs(partial);
  }
  return static_cast<double>(bound + 2.0L * kEps * partial_mass);
}

::testing::AssertionResult DevWithinBound(const Guarded& got, const Outputs& ref,
                                          const Problem& pr) {
  for (std::size_t i = 0; i < ref.dev.size(); ++i) {
    const double g = got[i];
    const double r = ref.dev[i];
    if (ClassOf(g) != ClassOf(r) || Guarded::IsCanary(g)) {
      return ::testing::AssertionFailure()
             << "dev[" << i << "]: got " << Show(g) << ", want the class of " << Show(r);
    }
    if (ClassOf(r) != Class::kFinite) continue;
    const double bound = DevBound(pr, i, ref.coef[i]);
    if (!(std::fabs(g - r) <= bound)) {
      return ::testing::AssertionFailure()
             << "dev[" << i << "]: got " << Show(g) << ", want " << Show(r) << " within "
             << bound << " (off by " << std::fabs(g - r) << ")";
    }
  }
  return NothingOutside("dev", got);
}

// The outputs that involve no exp or log, against the loop's bits.
void ExpectExactOutputs(const Outputs& got, const Outputs& ref) {
  EXPECT_TRUE(SameArray("sums", got.sums, ref.sums));
  EXPECT_TRUE(SameArray("info", got.info, ref.info));
  EXPECT_TRUE(SameArray("info vs pre_sum's sums", got.info, got.sums));
  EXPECT_TRUE(SameArray("coef", got.coef, ref.coef));
  EXPECT_TRUE(SameArray("resid_w", got.resid_w, ref.resid_w));
}

std::string CaseName(const Family& family, std::size_t index, Shape shape, std::uint64_t seed) {
  std::ostringstream s;
  s << "family " << family.name << ", shape #" << index << " (n = " << shape.n
    << ", p = " << shape.p << "), seed " << seed;
  return s.str();
}

const Target kTargets[] = {Target::kBaseline, Target::kAvx2, Target::kAvx512};

// ------------------------------------------------------------------ tests

struct TargetFamily {
  Target target;
  std::size_t family;  // index into kFamilies
};

std::string Name(const TargetFamily& tf) {
  return std::string(quillet::KernelsFor(tf.target).name) + "_" + kFamilies[tf.family].name;
}

void PrintTo(const TargetFamily& tf, std::ostream* os) { *os << Name(tf); }

std::vector<TargetFamily> AllTargetFamilies() {
  std::vector<TargetFamily> all;
  for (Target t : kTargets) {
    for (std::size_t f = 0; f < std::size(kFamilies); ++f) all.push_back({t, f});
  }
  return all;
}

class TargetDifferential : public ::testing::TestWithParam<TargetFamily> {
 protected:
  void SetUp() override {
    if (!quillet::TargetSupported(GetParam().target)) {
      GTEST_SKIP() << "this CPU cannot run the " << quillet::KernelsFor(GetParam().target).name
                   << " target";
    }
  }
};

TEST_P(TargetDifferential, MatchesTheLoop) {
  const Target target = GetParam().target;
  const std::size_t f = GetParam().family;
  const std::vector<Shape> shapes = Shapes();
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const std::uint64_t seed = SeedOf(f, s);
    SCOPED_TRACE(CaseName(kFamilies[f], s, shapes[s], seed));
    const Problem pr = MakeProblem(shapes[s], kFamilies[f], seed);
    Outputs ref(pr);
    RunReference(pr, ref);
    {
      SCOPED_TRACE(quillet::KernelsFor(target).name);
      Outputs got(pr);
      RunKernels(quillet::KernelsFor(target), pr, got);
      ExpectExactOutputs(got, ref);
      EXPECT_TRUE(DevWithinBound(got.dev, ref, pr));
    }
    {
      SCOPED_TRACE(quillet::KernelsForLibm(target).name);
      Outputs got(pr);
      RunKernels(quillet::KernelsForLibm(target), pr, got);
      ExpectExactOutputs(got, ref);
      EXPECT_TRUE(SameArray("dev", got.dev, ref.dev));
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
  std::vector<Target> targets;
  for (Target t : kTargets) {
    if (quillet::TargetSupported(t)) targets.push_back(t);
  }
  if (targets.size() < 2) GTEST_SKIP() << "this CPU runs only the baseline target";
  const std::vector<Shape> shapes = Shapes();
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const std::uint64_t seed = SeedOf(f, s);
    SCOPED_TRACE(CaseName(kFamilies[f], s, shapes[s], seed));
    const Problem pr = MakeProblem(shapes[s], kFamilies[f], seed);
    Outputs baseline(pr);
    RunKernels(quillet::KernelsFor(Target::kBaseline), pr, baseline);
    for (std::size_t k = 1; k < targets.size(); ++k) {
      SCOPED_TRACE(std::string(quillet::KernelsFor(targets[k]).name) + " against baseline");
      Outputs got(pr);
      RunKernels(quillet::KernelsFor(targets[k]), pr, got);
      EXPECT_TRUE(SameArray("dev", got.dev, baseline.dev));
    }
    if (HasFailure()) return;
  }
}

// The exported functions run the widest target's kernels: exact outputs are
// the loop's bits, and the whole dev array is the bits of one variant of the
// kernels (our exp and log, or the C library's in a QUILLET_LIBM build).
TEST_P(FamilyDifferential, ExportedFunctionsMatchTheLoop) {
  const std::size_t f = GetParam();
  const Target best = quillet::BestTarget();
  const std::vector<Shape> shapes = Shapes();
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const std::uint64_t seed = SeedOf(f, s);
    SCOPED_TRACE(CaseName(kFamilies[f], s, shapes[s], seed));
    const Problem pr = MakeProblem(shapes[s], kFamilies[f], seed);
    Outputs ref(pr), own(pr), libm(pr), got(pr);
    RunReference(pr, ref);
    RunKernels(quillet::KernelsFor(best), pr, own);
    RunKernels(quillet::KernelsForLibm(best), pr, libm);
    RunExported(pr, got);
    ExpectExactOutputs(got, ref);
    EXPECT_TRUE(DevWithinBound(got.dev, ref, pr));
    const bool is_own = SameArray("dev", got.dev, own.dev);
    const bool is_libm = SameArray("dev", got.dev, libm.dev);
    EXPECT_TRUE(is_own || is_libm) << "dev is neither " << quillet::KernelsFor(best).name
                                   << "'s nor " << quillet::KernelsForLibm(best).name << "'s: "
                                   << SameArray("dev", got.dev, own.dev).message();
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, FamilyDifferential,
                         ::testing::Range<std::size_t>(0, std::size(kFamilies)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(kFamilies[info.param].name);
                         });

}  // namespace
