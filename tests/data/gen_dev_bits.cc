// Writes tests/data/dev_bits.tsv: problems chosen to reach every path of the
// deviance (the exp and log cores, the scalar special values on either side
// of the fast range, tiny and huge q, events and non-events, zero weights,
// full and partial blocks of every lane count) with their outputs as this
// x86-64 machine computes them. Every x86-64 target the CPU runs must agree
// on every bit first, and the outputs that involve no exp or log must be the
// plain loop's; otherwise nothing is written.
//
//   cmake --build build/release --target gen_dev_bits
//   build/release/tests/gen_dev_bits > tests/data/dev_bits.tsv
//
// The table holds the inputs themselves, so it stays valid whatever becomes
// of this program's choices.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "random.h"
#include "bits.h"
#include "constants.h"
#include "dev_bits_table.h"
#include "kernels.h"
#include "reference.h"

#if !defined(__x86_64__)
#error "the table records x86-64's outputs: generate it on x86-64"
#endif

namespace {

using quillet_test::DevBitsCase;

using quillet_test::kInf;
using quillet_test::kNaN;

using quillet_test::Rng;

template <class T>
T PickFrom(Rng& rng, const std::vector<T>& choices) {
  return choices[rng.Below(choices.size())];
}

// Linear predictors t = -((x * coef) + eta) on and around every boundary of
// the deviance's fast range [-36, 708] and of exp and log themselves.
const std::vector<double> kEdgeT = {-36.0,
                                    std::nextafter(-36.0, -kInf),
                                    std::nextafter(-36.0, kInf),
                                    -36.04,
                                    -36.7,
                                    -36.7368,
                                    -37.0,
                                    -38.5,
                                    -40.0,
                                    -100.0,
                                    -700.0,
                                    -745.13,
                                    -745.2,
                                    -800.0,
                                    -kInf,
                                    708.0,
                                    std::nextafter(708.0, kInf),
                                    std::nextafter(708.0, -kInf),
                                    707.5,
                                    708.39,
                                    709.78,
                                    709.79,
                                    710.0,
                                    745.2,
                                    800.0,
                                    kInf,
                                    0.0,
                                    -0.0,
                                    1e-300,
                                    -1e-20,
                                    0.021660849392498291,
                                    -0.021660849392498291,  // ln2/32, the reduced argument's edge
                                    0.5,
                                    -0.5,
                                    30.0,
                                    -30.0,
                                    36.0,
                                    50.0,
                                    700.0};

// A term (log(q) * -2) * w is finite unless q is 0: an event (y = 1) with
// exp(t) = inf (t above 709.78), or a non-event with exp(t) + 1 rounding to 1
// (t below -36.73). Away from those, with margin:
bool FiniteTerm(double t, double y) { return y == 1.0 ? t <= 709.0 : t >= -36.7; }

enum class XKind { kGauss, kGenotype, kWide, kExtreme };
enum class TKind { kModerate, kEdges, kLargePositive, kNearLowerEdge, kMixed };
enum class YKind { kBinary, kEvents, kNonEvents, kOdd };
enum class WKind { kOnes, kPositive, kSomeZero, kSigned };

struct Recipe {
  std::string name;
  std::int32_t n, p;
  XKind x;
  TKind t;
  YKind y;
  WKind w;
  double penalty;  // penalty[i] = penalty * (1 + i/8)
  // Infinite and NaN deviances wanted: q may be 0 (an infinite term, NaN
  // with a zero weight), and in odd columns penalty[i] = -info[i] makes
  // coef infinite or NaN. Otherwise every term is kept finite, so that
  // every term's bits reach the deviance.
  bool special;
};

double DrawX(Rng& rng, XKind kind) {
  switch (kind) {
    case XKind::kGauss:
      return rng.Gauss();
    case XKind::kGenotype:
      return rng.Chance(0.7) ? 0.0 : static_cast<double>(1 + rng.Below(2));
    case XKind::kWide:
      return rng.Gauss() * std::pow(10.0, rng.Uniform(-3.0, 3.0));
    case XKind::kExtreme:
      return PickFrom<double>(rng, 
          {1e150, -1e150, 1e-310, -4e-320, 1e-200, 0.0, -0.0, 3.0, DBL_MAX, kInf, kNaN});
  }
  return 0.0;
}

double DrawT(Rng& rng, TKind kind) {
  switch (kind) {
    case TKind::kModerate:
      return rng.Uniform(-30.0, 30.0);
    case TKind::kLargePositive:
      return rng.Uniform(30.0, 708.0);
    case TKind::kNearLowerEdge:
      return rng.Uniform(-36.7, -33.0);
    case TKind::kEdges:
    case TKind::kMixed:
      return rng.Chance(0.3) ? PickFrom(rng, kEdgeT) : rng.Uniform(-40.0, 40.0);
  }
  return 0.0;
}

double DrawY(Rng& rng, YKind kind) {
  switch (kind) {
    case YKind::kBinary:
      return rng.Chance(0.5) ? 1.0 : 0.0;
    case YKind::kEvents:
      return rng.Chance(0.9) ? 1.0 : 0.0;
    case YKind::kNonEvents:
      return rng.Chance(0.9) ? 0.0 : 1.0;
    case YKind::kOdd:
      return PickFrom<double>(rng, {0.0, 1.0, 0.5, 2.0, -1.0, std::nextafter(1.0, 2.0), 0.999});
  }
  return 0.0;
}

double DrawW(Rng& rng, WKind kind) {
  switch (kind) {
    case WKind::kOnes:
      return 1.0;
    case WKind::kPositive:
      return rng.Uniform(0.1, 2.0);
    case WKind::kSomeZero:
      return rng.Chance(0.3) ? 0.0 : rng.Uniform(0.5, 1.5);
    case WKind::kSigned:
      return rng.Uniform(-1.0, 2.0);
  }
  return 1.0;
}

// The inputs of a recipe. Each row gets a target t, and y is drawn to suit
// it. The coefficients do not depend on eta, so they are computed first and
// eta is then chosen so that column 0 sees the target t; the other columns
// see it shifted by their own x * coef, and eta moves further where a shift
// would make a term infinite. With edges, every second row is zero in every
// column, so that every column sees that row's edge value exactly.
DevBitsCase Inputs(const Recipe& r, std::uint64_t seed) {
  Rng rng(seed);
  DevBitsCase c;
  c.name = r.name;
  const std::size_t n = static_cast<std::size_t>(r.n), p = static_cast<std::size_t>(r.p);
  std::vector<double> t(n);
  std::vector<bool> exact(n);
  for (std::size_t j = 0; j < n; ++j) {
    exact[j] = r.t == TKind::kEdges && j % 2 == 0;
    t[j] = exact[j] ? kEdgeT[(j / 2) % kEdgeT.size()] : DrawT(rng, r.t);
    double y = DrawY(rng, r.y);
    if (!r.special && !FiniteTerm(t[j], y)) y = y == 1.0 ? 0.0 : 1.0;
    c.y.push_back(y);
    c.mu.push_back(rng.Uniform(0.05, 0.95));
    c.var_w.push_back(c.mu[j] * (1.0 - c.mu[j]));
    c.w.push_back(DrawW(rng, r.w));
  }
  c.x.resize(n * p);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < n; ++j) c.x[i * n + j] = exact[j] ? 0.0 : DrawX(rng, r.x);
  }
  std::vector<double> info(p);
  quillet_ref::PreSum(c.x.data(), &r.n, &r.p, c.var_w.data(), c.w.data(), info.data());
  for (std::size_t i = 0; i < p; ++i) {
    c.penalty.push_back(r.special && i % 2 == 1 ? -info[i] : r.penalty * (1.0 + 0.125 * i));
  }

  std::vector<double> resid(n), coef(p), dev(p), eta0(n, 0.0);
  quillet_ref::CalcDevBinary(c.x.data(), &r.n, &r.p, c.y.data(), c.mu.data(), eta0.data(),
                             c.var_w.data(), c.w.data(), resid.data(), c.penalty.data(),
                             info.data(), coef.data(), dev.data());
  for (std::size_t j = 0; j < n; ++j) {
    const double x0 = c.x[j];
    double eta = x0 == 0.0 ? -t[j] : -t[j] - x0 * coef[0];
    if (!r.special) {
      double lo = kInf, hi = -kInf;
      for (std::size_t i = 0; i < p; ++i) {
        const double ti = -((c.x[i * n + j] * coef[i]) + eta);
        lo = std::fmin(lo, ti);
        hi = std::fmax(hi, ti);
      }
      if (c.y[j] == 1.0 && !FiniteTerm(hi, 1.0)) eta += hi - 700.0;
      if (c.y[j] != 1.0 && !FiniteTerm(lo, 0.0)) eta -= -36.0 - lo;
    }
    c.eta.push_back(eta);
  }
  return c;
}

// Runs one kernel set on the case's inputs.
void RunKernels(const quillet::KernelSet& k, DevBitsCase* c) {
  const std::size_t n = c->y.size(), p = c->penalty.size();
  c->sums.assign(p, 0.0);
  c->resid_w.assign(n, 0.0);
  c->info.assign(p, 0.0);
  c->coef.assign(p, 0.0);
  c->dev.assign(p, 0.0);
  k.pre_sum(c->x.data(), n, p, c->var_w.data(), c->w.data(), c->sums.data());
  k.calc_dev_binary(c->x.data(), n, p, c->y.data(), c->mu.data(), c->eta.data(), c->var_w.data(),
                    c->w.data(), c->resid_w.data(), c->penalty.data(), c->info.data(),
                    c->coef.data(), c->dev.data());
}

bool SameArray(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!quillet_test::SameBits(a[i], b[i])) return false;
  }
  return true;
}

std::vector<Recipe> Recipes() {
  std::vector<Recipe> r = {
      {"one_by_one", 1, 1, XKind::kGauss, TKind::kModerate, YKind::kBinary, WKind::kOnes, 1.0,
       false},
      {"edges_every_lane", 78, 3, XKind::kGauss, TKind::kEdges, YKind::kBinary, WKind::kOnes, 1.0,
       false},
      {"edges_events", 39, 5, XKind::kGauss, TKind::kEdges, YKind::kEvents, WKind::kPositive, 0.5,
       false},
      {"edges_zero_weights", 41, 5, XKind::kGenotype, TKind::kEdges, YKind::kBinary,
       WKind::kSomeZero, 2.0, false},
      {"edges_coef_near_zero", 33, 9, XKind::kWide, TKind::kEdges, YKind::kBinary, WKind::kOnes,
       1e300, false},
      {"tiny_q_events", 30, 6, XKind::kGauss, TKind::kLargePositive, YKind::kEvents, WKind::kOnes,
       1.0, false},
      {"tiny_q_non_events", 30, 6, XKind::kGauss, TKind::kNearLowerEdge, YKind::kNonEvents,
       WKind::kOnes, 1.0, false},
      {"odd_responses", 27, 10, XKind::kGauss, TKind::kMixed, YKind::kOdd, WKind::kSigned, 0.25,
       false},
      {"genotype", 40, 7, XKind::kGenotype, TKind::kMixed, YKind::kBinary, WKind::kOnes, 1.0,
       false},
      {"special_edges", 26, 5, XKind::kGauss, TKind::kEdges, YKind::kBinary, WKind::kOnes, 1.0,
       true},
      {"special_zero_weights", 18, 6, XKind::kGauss, TKind::kEdges, YKind::kBinary,
       WKind::kSomeZero, 1.0, true},
      {"special_x", 21, 11, XKind::kExtreme, TKind::kMixed, YKind::kBinary, WKind::kPositive, 1.0,
       true},
  };
  // Shapes: every n mod 8 and p mod 8 among them, rows on both sides of one
  // vector per lane count (1, 2, 4, 8) and of six vectors in flight (12,
  // 24, 48 rows), columns in full and partial groups.
  const std::int32_t shapes[][2] = {{2, 2},   {3, 5},  {5, 9},   {8, 8},   {9, 7},
                                    {12, 13}, {13, 3}, {17, 16}, {23, 6},  {24, 12},
                                    {31, 1},  {47, 4}, {48, 8},  {50, 19}, {55, 2}};
  for (std::size_t k = 0; k < std::size(shapes); ++k) {
    const std::int32_t n = shapes[k][0], p = shapes[k][1];
    r.push_back({"mixed_" + std::to_string(n) + "x" + std::to_string(p), n, p,
                 k % 2 == 0 ? XKind::kGauss : XKind::kWide, TKind::kMixed, YKind::kBinary,
                 WKind::kPositive, 0.5, false});
  }
  return r;
}

}  // namespace

int main() {
  std::vector<quillet::Target> targets;
  std::string names;
  for (quillet::Target t : quillet::kBuiltTargets) {
    if (!quillet::TargetSupported(t)) continue;
    targets.push_back(t);
    names += std::string(names.empty() ? "" : ", ") + quillet::KernelsFor(t).name;
  }
  std::vector<DevBitsCase> cases;
  std::uint64_t seed = 20240601;
  for (const Recipe& r : Recipes()) {
    DevBitsCase c = Inputs(r, seed++);
    DevBitsCase ref = c;
    ref.sums.assign(r.p, 0.0);
    ref.resid_w.assign(r.n, 0.0);
    ref.info.assign(r.p, 0.0);
    ref.coef.assign(r.p, 0.0);
    ref.dev.assign(r.p, 0.0);
    quillet_ref::PreSum(ref.x.data(), &r.n, &r.p, ref.var_w.data(), ref.w.data(), ref.sums.data());
    quillet_ref::CalcDevBinary(ref.x.data(), &r.n, &r.p, ref.y.data(), ref.mu.data(),
                               ref.eta.data(), ref.var_w.data(), ref.w.data(), ref.resid_w.data(),
                               ref.penalty.data(), ref.info.data(), ref.coef.data(),
                               ref.dev.data());
    for (std::size_t k = 0; k < targets.size(); ++k) {
      DevBitsCase got = c;
      RunKernels(quillet::KernelsFor(targets[k]), &got);
      const char* name = quillet::KernelsFor(targets[k]).name;
      if (!SameArray(got.sums, ref.sums) || !SameArray(got.resid_w, ref.resid_w) ||
          !SameArray(got.info, ref.info) || !SameArray(got.coef, ref.coef)) {
        std::fprintf(stderr, "gen_dev_bits: %s: %s differs from the plain loop\n", r.name.c_str(),
                     name);
        return 1;
      }
      if (k == 0) {
        c = got;
      } else if (!SameArray(got.dev, c.dev)) {
        std::fprintf(stderr, "gen_dev_bits: %s: dev of %s differs from %s's\n", r.name.c_str(),
                     name, quillet::KernelsFor(targets[0]).name);
        return 1;
      }
    }
    std::size_t finite = 0;
    for (double d : c.dev) finite += std::isfinite(d);
    if (!r.special && finite != c.dev.size()) {
      std::fprintf(stderr, "gen_dev_bits: %s: %zu of %zu deviances are not finite\n",
                   r.name.c_str(), c.dev.size() - finite, c.dev.size());
      return 1;
    }
    std::fprintf(stderr, "gen_dev_bits: %-22s %3d x %2d, %zu finite deviances\n", r.name.c_str(),
                 r.n, r.p, finite);
    cases.push_back(c);
  }
  std::printf(
      "# Inputs and outputs of pre_sum and calc_dev_binary as x86-64 computes them (targets\n"
      "# %s, all bit-identical), written by tests/data/gen_dev_bits.cc. Every\n"
      "# architecture's kernels reproduce them: tests/dev_bits_test.cc.\n"
      "# One line per array: case, array, bits of each value in hexadecimal.\n",
      names.c_str());
  for (const DevBitsCase& c : cases) quillet_test::WriteDevBitsCase(stdout, c);
  std::fprintf(stderr, "gen_dev_bits: %zu cases, checked on %s\n", cases.size(), names.c_str());
  return 0;
}
