// Exact refits against plain long-double fits written here: maximum
// likelihood by Newton's method, the limit of a separated fit as the model
// refitted without the separated rows, and Firth's penalised likelihood
// maximised from its definition with numerical derivatives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "column.h"
#include "engine_support.h"
#include "kernels.h"

using namespace engine_test;

namespace {

using LD = long double;
using Matrix = std::vector<std::vector<LD>>;  // columns

// Solves a x = b (Gauss-Jordan with partial pivoting).
std::vector<LD> solve(std::vector<std::vector<LD>> a, std::vector<LD> b) {
  const std::size_t K = b.size();
  for (std::size_t c = 0; c < K; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < K; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    }
    std::swap(a[c], a[piv]);
    std::swap(b[c], b[piv]);
    for (std::size_t r = 0; r < K; ++r) {
      if (r == c) continue;
      const LD f = a[r][c] / a[c][c];
      for (std::size_t q = c; q < K; ++q) a[r][q] -= f * a[c][q];
      b[r] -= f * b[c];
    }
  }
  for (std::size_t c = 0; c < K; ++c) b[c] /= a[c][c];
  return b;
}

LD expit(LD t) { return 1 / (1 + std::exp(-t)); }

LD deviance(const Matrix& X, const std::vector<LD>& b, const std::vector<double>& y,
            const std::vector<double>& w, const double* offset = nullptr) {
  LD d = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (!(w[i] > 0)) continue;
    LD t = offset ? offset[i] : 0;
    for (std::size_t l = 0; l < X.size(); ++l) t += X[l][i] * b[l];
    // -log mu = log1p(exp(-t)), -log(1 - mu) = log1p(exp(t))
    const LD s = y[i] == 1 ? -t : t;
    d += 2 * w[i] * (s > 0 ? s + std::log1p(std::exp(-s)) : std::log1p(std::exp(s)));
  }
  return d;
}

Matrix information(const Matrix& X, const std::vector<LD>& b, const std::vector<double>& w,
                   const double* offset = nullptr) {
  const std::size_t K = X.size();
  Matrix H(K, std::vector<LD>(K, 0));
  for (std::size_t i = 0; i < w.size(); ++i) {
    LD t = offset ? offset[i] : 0;
    for (std::size_t l = 0; l < K; ++l) t += X[l][i] * b[l];
    const LD mu = expit(t), v = w[i] * mu * (1 - mu);
    for (std::size_t a = 0; a < K; ++a) {
      for (std::size_t c = 0; c < K; ++c) H[a][c] += v * X[a][i] * X[c][i];
    }
  }
  return H;
}

// Maximum likelihood by Newton's method, run well past convergence.
std::vector<LD> newton_fit(const Matrix& X, const std::vector<double>& y, const std::vector<double>& w,
                           const double* offset = nullptr) {
  const std::size_t K = X.size();
  std::vector<LD> b(K, 0);
  for (int it = 0; it < 60; ++it) {
    Matrix H = information(X, b, w, offset);
    std::vector<LD> g(K, 0);
    for (std::size_t i = 0; i < y.size(); ++i) {
      LD t = offset ? offset[i] : 0;
      for (std::size_t l = 0; l < K; ++l) t += X[l][i] * b[l];
      for (std::size_t l = 0; l < K; ++l) g[l] += w[i] * (y[i] - expit(t)) * X[l][i];
    }
    auto d = solve(H, g);
    for (std::size_t l = 0; l < K; ++l) b[l] += d[l];
  }
  return b;
}

LD logdet(Matrix a) {
  const std::size_t K = a.size();
  LD s = 0;
  for (std::size_t c = 0; c < K; ++c) {
    for (std::size_t r = c + 1; r < K; ++r) {
      const LD f = a[r][c] / a[c][c];
      for (std::size_t q = c; q < K; ++q) a[r][q] -= f * a[c][q];
    }
    s += std::log(a[c][c]);
  }
  return s;
}

// Maximises f over the first `free` coordinates of b by Newton's method with
// central-difference derivatives (long double: the differences stay far
// above its rounding).
std::vector<LD> maximise(const std::function<LD(const std::vector<LD>&)>& f, std::vector<LD> b,
                         std::size_t free) {
  const LD h = 1e-3L;
  for (int it = 0; it < 40; ++it) {
    std::vector<LD> g(free);
    Matrix H(free, std::vector<LD>(free));
    const LD f0 = f(b);
    for (std::size_t a = 0; a < free; ++a) {
      auto bp = b, bm = b;
      bp[a] += h;
      bm[a] -= h;
      const LD fp = f(bp), fm = f(bm);
      // Five-point gradient: its error (h^4) sets where Newton stops.
      auto bp2 = b, bm2 = b;
      bp2[a] += 2 * h;
      bm2[a] -= 2 * h;
      g[a] = (8 * (fp - fm) - (f(bp2) - f(bm2))) / (12 * h);
      H[a][a] = -(fp - 2 * f0 + fm) / (h * h);
      for (std::size_t c = 0; c < a; ++c) {
        auto pp = b, pm = b, mp = b, mm = b;
        pp[a] += h, pp[c] += h;
        pm[a] += h, pm[c] -= h;
        mp[a] -= h, mp[c] += h;
        mm[a] -= h, mm[c] -= h;
        H[a][c] = H[c][a] = -(f(pp) - f(pm) - f(mp) + f(mm)) / (4 * h * h);
      }
    }
    auto d = solve(H, g);
    LD step = 1;
    auto trial = b;
    for (int half = 0; half < 30; ++half) {
      for (std::size_t a = 0; a < free; ++a) trial[a] = b[a] + step * d[a];
      if (f(trial) >= f0) break;
      step /= 2;
    }
    b = trial;
  }
  return b;
}

// The model's columns plus one column, as the long-double references see
// them: Z and x_f (mean-filled) for maximum likelihood, basis and x_r for
// Firth's penalty.
Matrix design(const TestModel& m, const std::vector<double>& last) {
  Matrix X;
  for (std::size_t l = 0; l < m.k; ++l) X.emplace_back(m.z.begin() + l * m.n, m.z.begin() + (l + 1) * m.n);
  X.emplace_back(last.begin(), last.end());
  return X;
}

std::vector<double> filled(const TestModel& m, const double* x) {
  double sum = 0;
  int count = 0;
  for (std::size_t i = 0; i < m.n; ++i) {
    if (m.w[i] > 0 && !std::isnan(x[i])) sum += x[i], ++count;
  }
  std::vector<double> f(m.n);
  for (std::size_t i = 0; i < m.n; ++i) f[i] = !(m.w[i] > 0) ? 0 : std::isnan(x[i]) ? sum / count : x[i];
  return f;
}

struct Refitted {
  std::vector<double> beta, se, dev, rdev;
  std::vector<std::int32_t> it;
  std::vector<qe::RefitStatus> status;
  std::vector<double> bound;
};

Refitted run_refit(const qe::Source& src, const TestModel& m, const std::vector<std::size_t>& cols,
                   bool firth, int threads = 2,
                   double skip_below = -std::numeric_limits<double>::infinity()) {
  const std::size_t c = cols.size();
  Refitted r{std::vector<double>(c), std::vector<double>(c), std::vector<double>(c),
             std::vector<double>(c, kNaN), std::vector<std::int32_t>(c),
             std::vector<qe::RefitStatus>(c), std::vector<double>(c)};
  qe::RefitOutputs out;
  out.beta = r.beta.data();
  out.se = r.se.data();
  out.deviance = r.dev.data();
  out.restricted_deviance = r.rdev.data();
  out.iterations = r.it.data();
  out.status = r.status.data();
  out.bound = r.bound.data();
  qe::RefitOptions o;
  o.threads = threads;
  o.firth = firth;
  o.skip_below = skip_below;
  qe::refit(src, m.view(), cols, out, o);
  return r;
}

// exp and log1p inside the refits' evaluation, on every level the CPU runs:
// 1 - mu = e / (1 + e), e = exp(-eta), against long double, and each row's
// deviance term -log mu = log1p(e) likewise.
TEST(Logistic, ExpAndLog1pAreAccurate) {
  namespace d = quillet::engine::detail;
  const d::Kernels* levels[3];
  const std::size_t count = std::min<std::size_t>(d::kernel_levels(levels, 3), 3);
  const std::size_t n = 100001;
  std::vector<double> eta0(n), y(n, 1.0), w(n, 1.0), eta(n), mu(n), nu(n);
  for (std::size_t i = 0; i < n; ++i) eta0[i] = 708.0 * static_cast<double>(i) / (n - 1);
  for (std::size_t v = 0; v < count; ++v) {
    SCOPED_TRACE(levels[v]->name);
    double worst_exp = 0, worst_log = 0;  // relative errors of 1 - mu and of -log mu
    for (std::size_t i = 0; i < n; i += 1) {
      // One row per call: the deviance returned is that row's term.
      const double dev = levels[v]->evaluate(eta0.data() + i, nullptr, nullptr, 0, 1, y.data(),
                                             w.data(), eta.data(), mu.data(), nu.data());
      const long double ex = std::exp(-(long double)eta0[i]);
      worst_exp = std::max(worst_exp, relative(nu[0], ex / (1 + ex)));
      if (eta0[i] < 36) worst_log = std::max(worst_log, relative(dev / 2, std::log1p(ex)));
    }
    EXPECT_LT(worst_exp, 7e-16);  // exp, the division and a product: about 3 ulp
    EXPECT_LT(worst_log, 5e-16);
  }
}

// Every level's loops give the same bits on the same rows.
TEST(Kernels, EveryLevelGivesTheSameBits) {
  namespace d = quillet::engine::detail;
  const d::Kernels* levels[3];
  const std::size_t count = std::min<std::size_t>(d::kernel_levels(levels, 3), 3);
  for (std::size_t n : {1u, 7u, 8u, 61u, 62u}) {
    // Odd n: some rows unused; even n: every row used.
    auto m = make_model(n, 5, 600 + n, n % 2 ? 0.2 : 0.0);
    auto x = genotypes(n, 1, 0.2, 601);
    const auto model = m.view();
    d::ModelRows rows(model);
    std::vector<std::vector<double>> outs;
    for (std::size_t v = 0; v < count; ++v) {
      std::vector<double> out, xv = x, proj(5), eta(n), e(n), mu(n), ww(n), r(n), h(36), g(6);
      std::vector<double> lanes(7 * 8 + 8), sums(7), stats(3);
      std::vector<std::uint32_t> missing(n);
      std::vector<std::uint64_t> flags((n + 63) / 64);
      std::size_t n_missing = 0;
      // 64-byte aligned scratch for the running sums.
      double* aligned = lanes.data() + (8 - reinterpret_cast<std::uintptr_t>(lanes.data()) / 8 % 8) % 8;
      levels[v]->count_block(xv.data(), n, 1, n, 5, rows.used_mask.data(), rows.all_used,
                             rows.case_mask.data(), rows.control_mask.data(), rows.bw.data(),
                             aligned, sums.data(), missing.data(), &n_missing, flags.data());
      const double mean = (sums[0] + sums[1]) / static_cast<double>(rows.n_used - n_missing);
      for (std::size_t l = 0; l < 5; ++l) proj[l] = sums[2 + l];
      for (std::size_t i = 0; i < n_missing; ++i) xv[missing[i]] = mean;
      auto filled_x = xv;
      levels[v]->fill(filled_x.data(), rows.used.data(), n, mean);
      levels[v]->residual_block(xv.data(), n, 1, n, 5, rows.used_mask.data(), rows.all_used,
                                m.basis.data(), proj.data(), rows.c3.data(), rows.c4.data(), aligned,
                                stats.data());
      std::vector<const double*> cols = {m.basis.data(), m.basis.data() + n, xv.data()};
      const double b[3] = {0.3, -0.2, 1.5};
      const double dev = levels[v]->evaluate(m.eta.data(), cols.data(), b, 3, n, m.y.data(),
                                             m.w.data(), eta.data(), mu.data(), e.data());
      levels[v]->information(cols.data(), 3, n, m.y.data(), m.w.data(), mu.data(), e.data(),
                             mu.data(), ww.data(), r.data(), h.data(), g.data());
      out = {sums[0], sums[1], static_cast<double>(n_missing), stats[0], stats[1], stats[2], dev};
      out.insert(out.end(), missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(n_missing));
      for (auto* a : {&xv, &filled_x, &proj, &eta, &e, &mu, &ww, &r, &h, &g}) out.insert(out.end(), a->begin(), a->end());
      outs.push_back(out);
    }
    for (std::size_t v = 1; v < count; ++v) {
      ASSERT_EQ(outs[v].size(), outs[0].size());
      for (std::size_t i = 0; i < outs[0].size(); ++i) {
        EXPECT_TRUE(same_bits(outs[v][i], outs[0][i]) || (std::isnan(outs[v][i]) && std::isnan(outs[0][i])))
            << levels[v]->name << " vs " << levels[0]->name << ", n " << n << ", output " << i;
      }
    }
  }
}

TEST(Refit, MatchesMaximumLikelihoodInLongDouble) {
  const std::size_t n = 300, p = 8;
  for (std::size_t k : {1u, 3u}) {
    SCOPED_TRACE("k = " + std::to_string(k));
    auto m = make_model(n, k, 200 + k);
    auto x = genotypes(n, p, 0.05, 201);
    // A strong effect for some columns, so that the fit moves far from the
    // model's.
    for (std::size_t i = 0; i < n; ++i) {
      if (m.w[i] > 0 && !std::isnan(x[i]) && x[i] == 2) m.y[i] = 1;
    }
    auto src = column_major(x, n, p);
    std::vector<std::size_t> cols = {0, 3, 7, 3};
    Refitted r = run_refit(*src, m, cols, false);
    for (std::size_t c = 0; c < cols.size(); ++c) {
      auto X = design(m, filled(m, x.data() + cols[c] * n));
      auto b = newton_fit(X, m.y, m.w);
      auto H = information(X, b, m.w);
      std::vector<LD> e(k + 1, 0);
      e[k] = 1;
      const LD var = solve(H, e)[k];
      EXPECT_EQ(r.status[c], qe::RefitStatus::converged) << c;
      EXPECT_LT(relative(r.beta[c], b[k]), 1e-8) << c;
      EXPECT_LT(relative(r.dev[c], deviance(X, b, m.y, m.w)), 1e-8) << c;
      EXPECT_LT(relative(r.se[c], std::sqrt(var)), 1e-7) << c;
      EXPECT_GT(r.it[c], 0);
      EXPECT_LE(r.it[c], 10);
    }
  }
}

TEST(Refit, SeparationReportsTheLimitDeviance) {
  const std::size_t n = 240;
  auto m = make_model(n, 2, 300, 0.0);
  std::mt19937_64 rng(301);
  std::uniform_real_distribution<double> u(0, 1);
  // Column 0: carriers (x > 0) are all cases; column 1: all controls;
  // column 2: quasi-separation of a continuous x (cases x >= 0, controls
  // x <= 0, a third of the rows at 0 in both classes); column 3: complete
  // separation (limit 0).
  std::vector<double> x(4 * n);
  struct Fixture {
    const char* what;
    double sign;
  } fixtures[] = {{"carriers all cases", 1}, {"carriers all controls", -1},
                  {"quasi-separated", 1}, {"completely separated", 1}};
  std::vector<std::vector<double>> ys(4, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double y0 = u(rng) < m.mu[i] ? 1 : 0;
    const double g = (u(rng) < 0.3) + (u(rng) < 0.3);
    x[i] = g;
    ys[0][i] = g > 0 ? 1 : y0;
    x[n + i] = g;
    ys[1][i] = g > 0 ? 0 : y0;
    const double mag = 0.5 + u(rng);
    const bool tie = u(rng) < 0.33;
    x[2 * n + i] = tie ? 0 : (y0 == 1 ? mag : -mag);
    ys[2][i] = y0;
    x[3 * n + i] = y0 == 1 ? mag : -mag;
    ys[3][i] = y0;
  }
  auto src = column_major(x, n, 4);
  for (std::size_t f = 0; f < 4; ++f) {
    SCOPED_TRACE(fixtures[f].what);
    m.y = ys[f];
    Refitted r = run_refit(*src, m, {f}, false, 1);
    EXPECT_EQ(r.status[0], qe::RefitStatus::separated);
    EXPECT_EQ(r.beta[0], fixtures[f].sign * std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(r.se[0]));
    // The limit by hand: the model's columns fitted to the rows the column
    // does not separate (x = 0; none for complete separation).
    std::vector<double> w = m.w;
    for (std::size_t i = 0; i < n; ++i) {
      if (x[f * n + i] != 0) w[i] = 0;
    }
    Matrix Z(m.z.size() / n);
    for (std::size_t l = 0; l < Z.size(); ++l) Z[l].assign(m.z.begin() + l * n, m.z.begin() + (l + 1) * n);
    const LD want = f == 3 ? 0 : deviance(Z, newton_fit(Z, m.y, w), m.y, w);
    if (f == 3) {
      EXPECT_EQ(r.dev[0], 0.0);
    } else {
      EXPECT_LT(relative(r.dev[0], want), 1e-8) << r.dev[0] << " vs " << (double)want;
    }
  }
}

TEST(Refit, FirthMaximisesThePenalisedLikelihood) {
  const std::size_t n = 60;
  auto m = make_model(n, 2, 400, 0.0);
  auto x = genotypes(n, 3, 0.0, 401);
  // Column 2 separates (carriers all cases): ordinary ML has no estimate,
  // Firth's has.
  for (std::size_t i = 0; i < n; ++i) {
    if (x[2 * n + i] > 0) m.y[i] = 1;
  }
  auto src = column_major(x, n, 3);
  Refitted r = run_refit(*src, m, {0, 1, 2}, true);
  for (std::size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE("column " + std::to_string(j));
    // Firth's penalty in the engine's own coordinates [basis, x_r].
    Matrix X;
    for (std::size_t l = 0; l < m.k; ++l) X.emplace_back(m.basis.begin() + l * n, m.basis.begin() + (l + 1) * n);
    auto xr = reference_residual(m, x.data() + j * n);
    X.emplace_back(xr.begin(), xr.end());
    // The model's eta is the offset the engine starts from.
    auto lstar = [&](const std::vector<LD>& b) {
      return -deviance(X, b, m.y, m.w, m.eta.data()) / 2 +
             logdet(information(X, b, m.w, m.eta.data())) / 2;
    };
    const std::size_t K = m.k + 1;
    auto full = maximise(lstar, std::vector<LD>(K, 0), K);
    auto restricted = maximise(lstar, std::vector<LD>(K, 0), m.k);
    EXPECT_EQ(r.status[j], qe::RefitStatus::converged);
    EXPECT_LT(relative(r.beta[j], full[K - 1]), 1e-8);
    EXPECT_LT(relative(r.dev[j], -2 * lstar(full)), 1e-10);
    EXPECT_LT(relative(r.rdev[j], -2 * lstar(restricted)), 1e-10);
    EXPECT_LT(relative(r.rdev[j] - r.dev[j], -2 * lstar(restricted) + 2 * lstar(full)), 1e-6);
  }
}

TEST(Refit, SameResultsForAnyThreadCountAndOrder) {
  Problem t(120, 10, 3, 0.05, 500);
  const std::size_t p = t.p;
  const auto& m = t.m;
  const auto& src = t.src;
  Refitted a = run_refit(*src, m, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 1);
  Refitted b = run_refit(*src, m, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, false, 3);
  for (std::size_t c = 0; c < p; ++c) {
    EXPECT_TRUE(same_bits(a.beta[c], b.beta[p - 1 - c])) << c;
    EXPECT_TRUE(same_bits(a.dev[c], b.dev[p - 1 - c])) << c;
    EXPECT_TRUE(same_bits(a.se[c], b.se[p - 1 - c])) << c;
  }
  EXPECT_THROW(run_refit(*src, m, {p}, false), std::out_of_range);
}

// The model of make_model refitted to its maximum likelihood, with an offset
// (eta = offset + Z b): what a scan's model is.
// make_model's model fitted to its maximum likelihood with an offset;
// `term` (when given, one value a row) becomes one more of its columns.
TestModel fitted_model(std::size_t n, std::size_t k, std::uint64_t seed, double intercept,
                       double offset_scale, const std::vector<double>* term = nullptr) {
  TestModel m = make_model(n, k, seed, 0.05, false, intercept);
  if (term != nullptr) {
    m.z.insert(m.z.end(), term->begin(), term->end());
    m.k += 1;
  }
  std::vector<double> offset(n);
  for (std::size_t i = 0; i < n; ++i) offset[i] = offset_scale * std::sin(0.37 * static_cast<double>(i));
  fit_to_maximum(m, offset.data());
  return m;
}

// A column of rare-variant calls: each used row a carrier (1, or 2 with
// probability 0.1) with probability `carriers`, missing with `missing`;
// `who` decides which rows may carry (cases, controls or any).
std::vector<double> rare_column(const TestModel& m, double carriers, double missing, int who,
                                std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> x(m.n, 0.0);
  for (std::size_t i = 0; i < m.n; ++i) {
    const bool may = who == 0 || (who > 0) == (m.y[i] == 1.0);
    if (may && u(rng) < carriers) x[i] = u(rng) < 0.1 ? 2 : 1;
    if (u(rng) < missing) x[i] = kNaN;
  }
  return x;
}

// The carrier bound is an upper bound on the exact improvement (the limit's
// for separated columns) and below the model's deviance, on rare-variant
// columns of every kind, with weights, unused rows and an offset; the
// separated ones are where S's share of the deviance (D_S) is most of it,
// the others where the carriers' fit makes it tight. Both for a model of
// covariates and for one that holds a rare variant already, as a selection's
// later steps do: its basis column is large on that variant's few carriers.
TEST(RefitBound, IsAtLeastTheExactImprovement) {
  const std::size_t n = 1500;
  const TestModel covariates = fitted_model(n, 3, 700, -3.2, 0.3);
  std::vector<double> chosen(n, 0.0);  // carriers mostly among the cases
  {
    std::mt19937_64 rng(708);
    std::uniform_real_distribution<double> u(0, 1);
    for (std::size_t i = 0; i < n; ++i) {
      chosen[i] = u(rng) < (covariates.y[i] == 1.0 ? 0.06 : 0.002) ? 1.0 : 0.0;
    }
  }
  const TestModel with_variant = fitted_model(n, 3, 700, -3.2, 0.3, &chosen);
  for (const TestModel* model : {&covariates, &with_variant}) {
    const TestModel& m = *model;
    SCOPED_TRACE(m.k == 3 ? "covariates" : "covariates and a rare variant");
    std::size_t cases = 0;
    for (double v : m.y) cases += v == 1.0;
    ASSERT_GT(cases, 20u);
    struct Fixture {
      const char* what;
      std::vector<double> x;
      qe::RefitStatus status;
    };
    auto flip = [](std::vector<double> x) {  // x0 = 2: the same column counted the other way
      for (double& v : x) v = std::isnan(v) ? v : 2 - v;
      return x;
    };
    std::vector<Fixture> fixtures = {
        {"rare, missing calls", rare_column(m, 0.02, 0.01, 0, 701), qe::RefitStatus::converged},
        {"rarer, no missing calls", rare_column(m, 0.005, 0.0, 0, 702),
         qe::RefitStatus::converged},
        // (No missing calls: a mean-filled one in a row of the other class
        // would break the separation.)
        {"carriers all cases", rare_column(m, 0.1, 0.0, 1, 703), qe::RefitStatus::separated},
        {"carriers all controls", rare_column(m, 0.01, 0.0, -1, 704), qe::RefitStatus::separated},
        {"dominant value 2", flip(rare_column(m, 0.03, 0.01, 0, 705)),
         qe::RefitStatus::converged},
        {"strong effect", [&] {
           auto x = rare_column(m, 0.01, 0.0, 0, 706);
           auto more = rare_column(m, 0.15, 0.0, 1, 707);
           for (std::size_t i = 0; i < n; ++i) x[i] = std::max(x[i], more[i]);
           return x;
         }(), qe::RefitStatus::converged},
    };
    std::vector<double> x;
    for (const auto& f : fixtures) x.insert(x.end(), f.x.begin(), f.x.end());
    auto src = column_major(x, n, fixtures.size());
    std::vector<std::size_t> cols(fixtures.size());
    for (std::size_t c = 0; c < cols.size(); ++c) cols[c] = c;
    // Set but below every bound: each column is fitted and bounded.
    const Refitted r = run_refit(*src, m, cols, false, 2, -std::numeric_limits<double>::max());
    for (std::size_t c = 0; c < fixtures.size(); ++c) {
      SCOPED_TRACE(fixtures[c].what);
      EXPECT_EQ(r.status[c], fixtures[c].status);
      const double improvement = m.deviance - r.dev[c];
      EXPECT_GT(improvement, 0.0);
      EXPECT_GE(r.bound[c], improvement - 1e-9 * m.deviance);
      // Informative: under the model's deviance, and close to the exact
      // improvement: within 5% where the carriers' own fit has a maximum
      // (D_S, which counts every carrier that is a case as perfectly
      // fitted, is several times it for these columns), within 10% for the
      // separated ones (where a rho from max |Q_i| alone, which the rare
      // variant in the model makes large, gives 26-40% more).
      EXPECT_LT(r.bound[c], m.deviance);
      const bool converged = fixtures[c].status == qe::RefitStatus::converged;
      EXPECT_LE(r.bound[c], (converged ? 1.05 : 1.1) * improvement);
    }
  }
}

// A model off its maximum (the intercept's fit says 1.5% cases where 1% are)
// and a column that is 0 on every used row: the refit gains what refitting
// the intercept gains, 2 sum w KL(ybar || 0.015) = 3.83, more than the
// quadratic term q = 3.38 alone; the bound holds through its (1 - rho)^2
// (rho = 0.34).
TEST(RefitBound, HoldsWhereTheModelIsOffItsMaximum) {
  const std::size_t n = 2000;
  TestModel m = make_model(n, 1, 710, 0.0, true, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    m.y[i] = i % 100 == 0 ? 1.0 : 0.0;
    m.mu[i] = 0.015;
    m.eta[i] = std::log(0.015 / 0.985);
    m.var_w[i] = 0.015 * 0.985;
  }
  orthonormalise(m);
  std::vector<double> x(n, 0.0);
  auto src = column_major(x, n, 1);
  const Refitted r = run_refit(*src, m, {0}, false, 1, -std::numeric_limits<double>::max());
  const LD ybar = 0.01L, p0 = 0.015L;
  const LD kl = ybar * std::log(ybar / p0) + (1 - ybar) * std::log((1 - ybar) / (1 - p0));
  const LD gain = 2 * n * kl;
  EXPECT_LT(relative(m.deviance - r.dev[0], gain), 1e-8);
  EXPECT_GE(r.bound[0], (double)gain);
  EXPECT_LT(r.bound[0], m.deviance);
}

// No bound (+inf) without an intercept or without a dominant value; none
// computed (NaN) when skip_below is not set or for Firth; a NaN threshold
// is refused.
TEST(RefitBound, InfiniteOrAbsentWhereItDoesNotApply) {
  const std::size_t n = 400;
  const TestModel m = fitted_model(n, 2, 720, -1.0, 0.0);
  TestModel no_intercept = m;
  for (std::size_t i = 0; i < n; ++i) no_intercept.z[i] = std::cos(0.1 * static_cast<double>(i));
  orthonormalise(no_intercept);
  auto rare = rare_column(m, 0.02, 0.0, 0, 721);
  std::vector<double> common(n);  // 0, 1 and 2 a third each: no dominant value
  for (std::size_t i = 0; i < n; ++i) common[i] = static_cast<double>(i % 3);
  std::vector<double> x = rare;
  x.insert(x.end(), common.begin(), common.end());
  auto src = column_major(x, n, 2);
  const double set = -std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const Refitted with = run_refit(*src, m, {0, 1}, false, 1, set);
  EXPECT_LT(with.bound[0], inf);
  EXPECT_EQ(with.bound[1], inf);
  const Refitted without = run_refit(*src, no_intercept, {0, 1}, false, 1, set);
  EXPECT_EQ(without.bound[0], inf);
  EXPECT_EQ(without.bound[1], inf);
  EXPECT_TRUE(std::isnan(run_refit(*src, m, {0}, false).bound[0]));
  const Refitted firth = run_refit(*src, m, {0}, true, 1, inf);
  EXPECT_TRUE(std::isnan(firth.bound[0]));
  EXPECT_EQ(firth.status[0], qe::RefitStatus::converged);
  EXPECT_THROW(run_refit(*src, m, {0}, false, 1, kNaN), std::invalid_argument);
}

// A column is bounded exactly when its bound is below skip_below: then it
// has NaN results and no iterations, and its bound may be a looser one that
// is already below the threshold; the others are fitted as without it and
// report the bound itself.
TEST(RefitBound, BoundedExactlyWhenBelowSkipBelow) {
  const std::size_t n = 800, p = 12;
  const TestModel m = fitted_model(n, 3, 730, -2.5, 0.2);
  std::vector<double> x;
  for (std::size_t j = 0; j < p; ++j) {
    auto c = rare_column(m, 0.003 * static_cast<double>(j + 1), 0.01, 0, 731 + j);
    x.insert(x.end(), c.begin(), c.end());
  }
  auto src = column_major(x, n, p);
  std::vector<std::size_t> cols(p);
  for (std::size_t j = 0; j < p; ++j) cols[j] = j;
  const Refitted all = run_refit(*src, m, cols, false, 2, -std::numeric_limits<double>::max());
  std::vector<double> sorted = all.bound;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_LT(sorted[0], sorted[p - 1]);
  // A threshold between bounds, and one equal to a bound (not below it).
  for (double t : {0.5 * (sorted[p / 2 - 1] + sorted[p / 2]), sorted[p / 3]}) {
    const Refitted r = run_refit(*src, m, cols, false, 2, t);
    std::size_t skipped = 0;
    for (std::size_t j = 0; j < p; ++j) {
      SCOPED_TRACE("column " + std::to_string(j) + ", threshold " + std::to_string(t));
      if (all.bound[j] < t) {
        // Its bound, as far as it was refined: below the threshold, and at
        // least the fully refined one.
        ++skipped;
        EXPECT_LT(r.bound[j], t);
        EXPECT_GE(r.bound[j], all.bound[j]);
        EXPECT_EQ(r.status[j], qe::RefitStatus::bounded);
        EXPECT_TRUE(std::isnan(r.dev[j]) && std::isnan(r.beta[j]) && std::isnan(r.se[j]));
        EXPECT_EQ(r.it[j], 0);
      } else {
        EXPECT_TRUE(same_bits(r.bound[j], all.bound[j]));
        EXPECT_EQ(r.status[j], all.status[j]);
        EXPECT_TRUE(same_bits(r.dev[j], all.dev[j]));
        EXPECT_TRUE(same_bits(r.beta[j], all.beta[j]));
        EXPECT_EQ(r.it[j], all.it[j]);
      }
    }
    EXPECT_GT(skipped, 0u);
    EXPECT_LT(skipped, p);
  }
}

}  // namespace
