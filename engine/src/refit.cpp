// Exact refits of the model with one column added, by Newton-Raphson in the
// design [basis, x_f]: the model's W-orthonormal columns and the column
// itself, mean-filled. That spans the same space as [basis, x_r] (x_f =
// x_r + basis proj), with the same coefficient g on the last column, the
// same variance for it and the same determinant of X' W X (the change of
// coordinates is unit triangular), so every output is that of the
// residualised design. It is not the residualised design itself because of
// separation: when carriers of a variant are all cases, x_f is 0 on the
// other rows and the curvature along g comes from the carriers alone, tiny
// but exact; with x_r it would be the difference of two numbers of order 1
// that cancel, and the fit would stop as if converged once the carriers'
// weights fell below rounding, instead of running off as the separated fit
// it is.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "column.h"
#include "kernels.h"
#include "parallel.h"
#include "quillet/engine.h"

namespace quillet::engine {
namespace detail {

void check_model(const Model& m);
void check_source(const Source& source, const Model& model);

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A fitted probability this close to the observed 0 or 1 counts as a
// perfect fit (the tolerance the Python fits use for the same check).
constexpr double kPerfect = 1e-8;

// Small dense symmetric solves (K = k + 1 unknowns).
class Dense {
 public:
  explicit Dense(std::size_t K) : K_(K), a_(K * K), l_(K * K), v_(K * K), d_(K) {}

  // Factors the symmetric matrix h (row-major K x K). Cholesky when it is
  // positive definite; otherwise its eigen-decomposition (Jacobi), used as a
  // pseudo-inverse that drops directions whose eigenvalue is below 1e-12 of
  // the largest, so that a rank-deficient design still gets the
  // minimum-norm Newton step.
  void factor(const double* h) {
    chol_ = cholesky(h);
    if (!chol_) jacobi(h);
  }
  bool positive_definite() const { return chol_; }
  // log det of h; -inf when it is not positive definite.
  double logdet() const {
    if (!chol_) return -kInf;
    double s = 0;
    for (std::size_t i = 0; i < K_; ++i) s += std::log(l_[i * K_ + i]);
    return 2 * s;
  }
  // x = h^-1 b (pseudo-inverse when singular).
  void solve(const double* b, double* x) const {
    if (chol_) {
      for (std::size_t i = 0; i < K_; ++i) {
        double s = b[i];
        for (std::size_t j = 0; j < i; ++j) s -= l_[i * K_ + j] * x[j];
        x[i] = s / l_[i * K_ + i];
      }
      for (std::size_t i = K_; i-- > 0;) {
        double s = x[i];
        for (std::size_t j = i + 1; j < K_; ++j) s -= l_[j * K_ + i] * x[j];
        x[i] = s / l_[i * K_ + i];
      }
      return;
    }
    double top = 0;
    for (double e : d_) top = std::fmax(top, std::fabs(e));
    for (std::size_t i = 0; i < K_; ++i) x[i] = 0;
    for (std::size_t e = 0; e < K_; ++e) {
      if (!(d_[e] > 1e-12 * top)) continue;
      double c = 0;
      for (std::size_t i = 0; i < K_; ++i) c += v_[i * K_ + e] * b[i];
      c /= d_[e];
      for (std::size_t i = 0; i < K_; ++i) x[i] += v_[i * K_ + e] * c;
    }
  }
  // The last diagonal element of h^-1.
  double last_inverse_diagonal() const {
    std::vector<double>& b = scratch_;
    b.assign(2 * K_, 0.0);
    b[K_ - 1] = 1;
    solve(b.data(), b.data() + K_);
    return b[K_ + K_ - 1];
  }
  // z = L^-1 x (Cholesky only): |z|^2 = x' h^-1 x.
  double quad_inverse(const double* x, double* z) const {
    double q = 0;
    for (std::size_t i = 0; i < K_; ++i) {
      double s = x[i];
      for (std::size_t j = 0; j < i; ++j) s -= l_[i * K_ + j] * z[j];
      z[i] = s / l_[i * K_ + i];
      q += z[i] * z[i];
    }
    return q;
  }

 private:
  bool cholesky(const double* h) {
    for (std::size_t i = 0; i < K_; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        double s = h[i * K_ + j];
        for (std::size_t m = 0; m < j; ++m) s -= l_[i * K_ + m] * l_[j * K_ + m];
        if (i == j) {
          if (!(s > 0) || !std::isfinite(s)) return false;
          l_[i * K_ + i] = std::sqrt(s);
        } else {
          l_[i * K_ + j] = s / l_[j * K_ + j];
        }
      }
    }
    return true;
  }
  void jacobi(const double* h) {
    a_.assign(h, h + K_ * K_);
    for (std::size_t i = 0; i < K_; ++i) {
      for (std::size_t j = 0; j < K_; ++j) v_[i * K_ + j] = i == j;
    }
    for (int sweep = 0; sweep < 60; ++sweep) {
      double off = 0;
      for (std::size_t i = 0; i < K_; ++i) {
        for (std::size_t j = i + 1; j < K_; ++j) off += a_[i * K_ + j] * a_[i * K_ + j];
      }
      if (!(off > 1e-300)) break;
      for (std::size_t p = 0; p < K_; ++p) {
        for (std::size_t q = p + 1; q < K_; ++q) {
          const double apq = a_[p * K_ + q];
          if (apq == 0) continue;
          const double theta = (a_[q * K_ + q] - a_[p * K_ + p]) / (2 * apq);
          const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
          const double c = 1 / std::sqrt(t * t + 1), s = t * c;
          for (std::size_t m = 0; m < K_; ++m) {  // columns p, q
            const double amp = a_[m * K_ + p], amq = a_[m * K_ + q];
            a_[m * K_ + p] = c * amp - s * amq;
            a_[m * K_ + q] = s * amp + c * amq;
          }
          for (std::size_t m = 0; m < K_; ++m) {  // rows p, q
            const double apm = a_[p * K_ + m], aqm = a_[q * K_ + m];
            a_[p * K_ + m] = c * apm - s * aqm;
            a_[q * K_ + m] = s * apm + c * aqm;
          }
          for (std::size_t m = 0; m < K_; ++m) {
            const double vmp = v_[m * K_ + p], vmq = v_[m * K_ + q];
            v_[m * K_ + p] = c * vmp - s * vmq;
            v_[m * K_ + q] = s * vmp + c * vmq;
          }
        }
      }
    }
    for (std::size_t i = 0; i < K_; ++i) d_[i] = a_[i * K_ + i];
  }

  std::size_t K_;
  bool chol_ = false;
  std::vector<double> a_, l_, v_, d_;
  mutable std::vector<double> scratch_;
};

// The carrier bound (engine.h, refit): an upper bound on how much adding a
// column can lower the model's deviance, from the rows where the column
// differs from its dominant value x0 alone, so that refits that cannot reach
// a threshold are skipped.
//
// Why it holds. By the Fenchel dual of log(1 + e^eta), for any m in [0, 1]^n
// whose residuals are orthogonal to the larger model's columns,
// sum_i w_i (y_i - m_i) [Q_i, x_i] = 0, the refit's improvement is at most
// 2 sum_i w_i KL(m_i || mu_i) (the linear predictor eta - offset lies in the
// span of Q, so the terms in eta cancel). Split the used rows into S
// (x_f != x0) and R (x_f = x0). On R the column is the constant x0, which
// the model's intercept absorbs, so x's condition involves S alone:
// sum_S w_i (y_i - m_i) d_i = 0 with d = x_f - x0. Two choices of m on S:
//  - m_S = y_S, the perfect fit, with 2 sum_S w KL(y || mu) = D_S, S's share
//    of the model's deviance;
//  - m_S = sigma(eta + g d), with g the maximum-likelihood coefficient of d
//    alone on S, eta held as an offset (a one-dimensional fit over the
//    carriers): its score is the condition on x. For a rare variant this
//    one is nearly the exact improvement, where D_S counts every carrier
//    case as if it were fitted perfectly.
// Either leaves the model's score on S, s_S = sum_S w (y - m_S) Q, which R
// must balance: m_R = mu + var_w Q delta with M delta = s_R + s_S, where
// M = sum_R W_i Q_i Q_i' = I - A (Q is W-orthonormal over all used rows)
// and s_R = sum_R r_i Q_i. Each m_i moves from mu_i by var_w_i |Q_i' delta|
// <= rho min(mu_i, 1 - mu_i) for any rho >= max_i |Q_i' delta|, so along the
// way m (1 - m) >= var_w_i (1 - rho)^2 and, the divergence's second
// derivative being 1 / (m (1 - m)), KL(m_i || mu_i) <= (m_i - mu_i)^2 /
// (2 var_w_i (1 - rho)^2). Summed over R:
// at most delta' M delta / (1 - rho)^2 = q / (1 - rho)^2. The bound is the
// smaller of the two choices', and never above the model's deviance (a
// deviance is never below 0). s_R is taken as the model's whole score minus
// S's part, which is exact even when the model's fit stopped a little short
// of its maximum.
class CarrierBound {
 public:
  // Per-worker buffers of a bound, allocated on first use and reused.
  struct Work {
    explicit Work(std::size_t k) : dense(k) {}
    std::vector<double> a;  // k (k + 3) doubles
    std::vector<double> perfect, fitted;  // delta of each dual point
    Dense dense;
    // S's rows: their index, d = x_f - x0, eta, y and w; then mu, 1 - mu,
    // w mu (1 - mu) and w (y - mu) of the carriers' fit.
    std::vector<std::size_t> row;
    std::vector<double> d, eta, y, w, mu, nu, ww, r;
  };

  explicit CarrierBound(const ModelRows& rows)
      : rows_(rows), k_(rows.k), r_(rows.n), d_(rows.n), score_(rows.k) {
    const Model& m = rows.model;
    const std::size_t n = rows.n;
    double weight = 0;
    std::vector<double> ones(k_);  // Q' W 1
    // |Q_i| of every used row, for the rows where the basis is largest.
    std::vector<std::pair<double, std::size_t>> by_norm;
    column_max_.assign(k_, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      if (rows.used[i] == 0.0) continue;
      r_[i] = m.w[i] * (m.y[i] - m.mu[i]);
      d_[i] = -2.0 * m.w[i] * std::log(m.y[i] == 1.0 ? m.mu[i] : 1.0 - m.mu[i]);
      weight += rows.ww[i];
      double norm = 0;
      for (std::size_t l = 0; l < k_; ++l) {
        const double q = m.basis[l * n + i];
        norm += q * q;
        score_[l] += r_[i] * q;
        ones[l] += rows.ww[i] * q;
        column_max_[l] = std::fmax(column_max_[l], std::fabs(q));
      }
      qmax_ = std::fmax(qmax_, std::sqrt(norm));
      by_norm.emplace_back(std::sqrt(norm), i);
    }
    // The rows whose |Q_i| is largest (a rare variant in the model is large
    // on its few carriers), and the largest |Q_i| of the other used rows.
    const std::size_t large = std::min(kLargeRows, by_norm.size());
    std::nth_element(by_norm.begin(), by_norm.begin() + large, by_norm.end(),
                     [](const auto& p, const auto& q) { return p.first > q.first; });
    for (std::size_t t = 0; t < large; ++t) large_rows_.push_back(by_norm[t].second);
    for (std::size_t t = large; t < by_norm.size(); ++t) {
      q_rest_ = by_norm[t].first > q_rest_ ? by_norm[t].first : q_rest_;
    }
    // The ones vector's residual against Q in the W metric.
    double residual = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (rows.used[i] == 0.0) continue;
      double e = 1.0;
      for (std::size_t l = 0; l < k_; ++l) e -= m.basis[l * n + i] * ones[l];
      residual += rows.ww[i] * e * e;
    }
    intercept_ = k_ > 0 && weight > 0 && std::sqrt(residual) <= 1e-9 * std::sqrt(weight);
  }

  // B for the filled column x (x_f: unused rows 0). Once a bound below
  // stop_below is found the rest is not computed: the result is then below
  // stop_below and at least B; otherwise it is B.
  double operator()(const double* x, Work& work, double stop_below) const {
    if (!intercept_) return kInf;
    const ModelRows& rows = rows_;
    const Model& m = rows.model;
    const std::size_t n = rows.n, k = k_;
    // S in one pass: the rows that are not 0 (unused rows hold 0, so none
    // of them), gathered without a branch, and how many are 2.
    std::vector<std::size_t>& row = work.row;
    row.resize(n);
    std::size_t count = 0, twos = 0;
    for (std::size_t i = 0; i < n; ++i) {
      row[count] = i;
      count += x[i] != 0.0;
      twos += x[i] == 2.0;
    }
    double x0 = 0.0;
    if (2 * (rows.n_used - count) < rows.n_used) {
      if (2 * twos < rows.n_used) return kInf;
      // The other allele counted: S is the used rows that are not 2.
      x0 = 2.0;
      count = 0;
      for (std::size_t i = 0; i < n; ++i) {
        row[count] = i;
        count += (x[i] != 2.0) & (rows.used[i] != 0.0);
      }
    }
    row.resize(count);
    work.a.assign(k * (k + 3), 0.0);
    double* a = work.a.data();        // A, then M (row-major)
    double* sr = a + k * k;           // s_R
    double* s = sr + k;               // s_R + s_S of the fitted m_S
    double* z = s + k;                // scratch
    const double* basis = m.basis;
    work.d.resize(count);
    work.eta.resize(count);
    work.y.resize(count);
    work.w.resize(count);
    double d_s = 0;
    for (std::size_t l = 0; l < k; ++l) sr[l] = score_[l];
    for (std::size_t t = 0; t < count; ++t) {
      const std::size_t i = row[t];
      d_s += d_[i];
      work.d[t] = x[i] - x0;
      work.eta[t] = m.eta[i];
      work.y[t] = m.y[i];
      work.w[t] = m.w[i];
      for (std::size_t l = 0; l < k; ++l) {
        const double q = basis[l * n + i];
        sr[l] -= r_[i] * q;
        const double wq = rows.ww[i] * q;
        for (std::size_t c = 0; c <= l; ++c) a[l * k + c] += wq * basis[c * n + i];
      }
    }
    const double dev = m.deviance;
    // M = I - A (both triangles); not positive definite: no bound but the
    // deviance.
    for (std::size_t l = 0; l < k; ++l) {
      for (std::size_t c = 0; c <= l; ++c) {
        a[l * k + c] = a[c * k + l] = (l == c ? 1.0 : 0.0) - a[l * k + c];
      }
    }
    Dense& dense = work.dense;
    dense.factor(a);
    if (!dense.positive_definite()) return dev;
    // The cheap parts first, each allowed to end the work once the bound is
    // below stop_below; what they leave for later only tightens it.
    Dual perfect = dual(d_s, sr, work.perfect, dense, z);
    double b = std::fmin(dev, perfect.value());
    if (b < stop_below) return b;
    double gain;
    const bool fitted = fit_carriers(work, d_s, s, &gain);
    Dual carriers;
    if (fitted) {
      for (std::size_t l = 0; l < k; ++l) s[l] += sr[l];
      carriers = dual(gain, s, work.fitted, dense, z);
      b = std::fmin(b, carriers.value());
      if (b < stop_below) return b;
    }
    refine(perfect, work.perfect);
    b = std::fmin(b, perfect.value());
    if (b < stop_below || !fitted) return b;
    refine(carriers, work.fitted);
    return std::fmin(b, carriers.value());
  }

 private:
  // One dual point's bound part + q / (1 - rho)^2, for R balancing the score
  // s: q = s' M^-1 s, delta = M^-1 s (kept in the work buffer), and rho an
  // upper bound on max |Q_i' delta| over the used rows (+inf when rho >= 1).
  struct Dual {
    double part = kInf, q = 0, norm = 0, rho = 1;
    double value() const { return rho < 1 ? part + q / ((1 - rho) * (1 - rho)) : kInf; }
  };

  // The dual point with rho the smaller of |delta| max |Q_i| and
  // sum_l |delta_l| max |Q_il|; delta into `delta` (k doubles).
  Dual dual(double part, const double* s, std::vector<double>& delta, const Dense& dense,
            double* z) const {
    delta.resize(k_);
    Dual d;
    d.part = part;
    d.q = dense.quad_inverse(s, z);
    dense.solve(s, delta.data());
    double norm = 0, spread = 0;
    for (std::size_t l = 0; l < k_; ++l) {
      norm += delta[l] * delta[l];
      spread += std::fabs(delta[l]) * column_max_[l];
    }
    d.norm = std::sqrt(norm);
    d.rho = std::fmin(d.norm * qmax_, spread);
    return d;
  }

  // A tighter rho where the cheap one is not small: the largest of
  // |Q_i' delta| over the rows of the largest |Q_i| and |delta| max |Q_i|
  // over the others; where that is not small either, max |Q_i' delta| over
  // every row. Once the model holds a rare variant, its basis column is
  // large on that variant's few carriers, and max |Q_i| says more about
  // them than about delta, whose part along that column is small. The
  // maxima by a comparison rather than std::fmax, which is a call into the
  // C library on every row here.
  void refine(Dual& d, const std::vector<double>& delta) const {
    if (d.rho < kRhoCheap) return;
    const std::size_t n = rows_.n;
    const double* basis = rows_.model.basis;
    auto moved = [&](std::size_t i) {
      double t = 0;
      for (std::size_t l = 0; l < k_; ++l) t += basis[l * n + i] * delta[l];
      return std::fabs(t);
    };
    double most = d.norm * q_rest_;
    for (std::size_t i : large_rows_) {
      const double a = moved(i);
      most = a > most ? a : most;
    }
    d.rho = std::fmin(d.rho, most);
    if (d.rho < kRhoCheap) return;
    most = 0;  // the unused rows' basis rows are 0
    for (std::size_t i = 0; i < n; ++i) {
      const double a = moved(i);
      most = a > most ? a : most;
    }
    d.rho = most;
  }
  static constexpr double kRhoCheap = 0.1;

  // The one-dimensional fit over S's rows (gathered in work): Newton-Raphson
  // on g with step halving, from g = 0, on the engine's per-row loops. On
  // success, 2 sum_S w KL(m || mu) into *gain and s_S = sum_S w (y - m) Q
  // into s_S (k doubles). False when the fit has no finite maximum (S's rows
  // all of one class, or split by the sign of d) or does not settle; the
  // perfect fit m_S = y_S then stands alone.
  bool fit_carriers(Work& work, double d_s, double* s_S, double* gain) const {
    const std::size_t rows = work.row.size();
    std::size_t cases = 0;
    for (double v : work.y) cases += v == 1.0;
    // All of one class (the carriers of most very rare variants are all
    // controls): no finite maximum, and no need to watch g run off.
    if (cases == 0 || cases == rows) return false;
    const Kernels& kern = kernels();
    work.mu.resize(rows);
    work.nu.resize(rows);
    work.ww.resize(rows);
    work.r.resize(rows);
    const double* cols[1] = {work.d.data()};
    double g = 0, info = 0, score = 0;
    // S's deviance at g, then its information and score in g.
    auto deviance = [&](double at) {
      return kern.evaluate(work.eta.data(), cols, &at, 1, rows, work.y.data(), work.w.data(),
                           nullptr, work.mu.data(), work.nu.data());
    };
    auto derivatives = [&] {
      kern.information(cols, 1, rows, work.y.data(), work.w.data(), work.mu.data(),
                       work.nu.data(), nullptr, work.ww.data(), work.r.data(), &info, &score);
    };
    double reach = 0;  // max |d|: how far g moves a linear predictor
    for (double v : work.d) reach = std::fmax(reach, std::fabs(v));
    double dev = deviance(g);
    derivatives();
    bool settled = false;
    for (int it = 0; it < 60 && !settled; ++it) {
      if (!(info > 0)) return false;
      const double step = score / info;
      double t = 1, dev_new = dev;
      int half = 0;
      for (; half < 40; ++half) {
        dev_new = deviance(g + t * step);
        if (dev_new <= dev * (1 + 1e-13) + 1e-300) break;
        t *= 0.5;
      }
      if (half == 40) return false;
      g += t * step;
      dev = dev_new;
      derivatives();
      settled = std::fabs(t * step) <= 1e-12 * (1 + std::fabs(g));
      // A coefficient running off (S separated, no finite maximum): by a
      // shift of 40 in a linear predictor its rows' probabilities are within
      // 4e-18 of 0 or 1, as good as the perfect fit.
      if (!(std::fabs(g) * reach < 40)) return false;
    }
    if (!settled) return false;
    // sum_S w KL(m || mu) = sum_S w (l(m) - l(mu)) + sum_S w (m - y) g d,
    // the second term -g times the score, which the fit has brought to
    // rounding.
    *gain = (d_s - dev) - 2 * g * score;
    const std::size_t n = rows_.n;
    const double* basis = rows_.model.basis;
    for (std::size_t l = 0; l < k_; ++l) s_S[l] = 0;
    for (std::size_t t = 0; t < rows; ++t) {
      for (std::size_t l = 0; l < k_; ++l) s_S[l] += work.r[t] * basis[l * n + work.row[t]];
    }
    return std::isfinite(*gain);
  }

  const ModelRows& rows_;
  std::size_t k_;
  std::vector<double> r_, d_;   // w (y - mu) and the null deviance's share, per used row
  std::vector<double> score_;   // Q' r over the used rows
  double qmax_ = 0;             // max |Q_i|_2 over the used rows
  std::vector<double> column_max_;  // max |Q_il| over the used rows, per column l
  static constexpr std::size_t kLargeRows = 256;
  std::vector<std::size_t> large_rows_;  // the used rows of the largest |Q_i|_2
  double q_rest_ = 0;                    // max |Q_i|_2 over the other used rows
  bool intercept_ = false;
};

// One worker's state: the column buffer and the per-row arrays of a fit.
// Everything is allocated once per worker; the iterations allocate nothing.
class Fitter {
  // First, so that they are set before the buffers sized by them.
  const Model& m_;
  std::size_t n_, k_, K_;

 public:
  Fitter(const ModelRows& rows, const Source& source)
      : m_(rows.model), n_(m_.n), k_(m_.k), K_(m_.k + 1),
        reader(source.reader()), passes(rows, 1), x(n_), bound_work(k_), nu_(n_), mu_(n_), ww_(n_), r_(n_),
        h_(n_), b_(K_), delta_(K_), trial_(K_), hess_(K_ * K_), grad_(K_), z_(K_),
        dense_(K_), restricted_(k_ ? k_ : 1), sub_(K_ * K_), trial_row_(K_), weights_(n_),
        cols_(K_) {
    for (std::size_t l = 0; l < k_; ++l) cols_[l] = m_.basis + l * n_;
    cols_[k_] = x.data();  // the buffer keeps its address when the Fitter moves
  }

  // Ordinary maximum likelihood; x holds x_f.
  void fit(const RefitOptions& o, std::size_t at, const RefitOutputs& out) {
    weights_.assign(m_.w, m_.w + n_);
    int iterations = 0;
    bool converged = newton(o, weights_, &iterations);
    // Separation: the fit did not settle while some used rows are fitted
    // perfectly, or every used row is.
    std::size_t used = 0, perfect = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (!(m_.w[i] > 0)) continue;
      ++used;
      perfect += is_perfect(i);
    }
    const bool separated = used > 0 && (perfect == used || (!converged && perfect > 0));
    if (out.iterations) out.iterations[at] = iterations;
    if (!separated) {
      dense_.factor(information(weights_));
      if (out.beta) out.beta[at] = b_[K_ - 1];
      if (out.se) out.se[at] = std::sqrt(dense_.last_inverse_diagonal());
      if (out.deviance) out.deviance[at] = dev_;
      if (out.status) out.status[at] = converged ? RefitStatus::converged : RefitStatus::not_converged;
      return;
    }
    const double direction = b_[K_ - 1];
    if (out.beta) out.beta[at] = std::copysign(kInf, direction);
    if (out.se) out.se[at] = kNaN;
    if (out.status) out.status[at] = RefitStatus::separated;
    if (out.deviance) out.deviance[at] = limit_deviance(o);
  }

  // Firth's penalised likelihood, full and with beta held at 0.
  void fit_firth(const RefitOptions& o, std::size_t at, const RefitOutputs& out) {
    weights_.assign(m_.w, m_.w + n_);
    int iterations = 0;
    const bool converged = firth(o, K_, &iterations);
    const double full = -2 * lstar_;
    dense_.factor(information(weights_));
    const double beta = b_[K_ - 1];
    const double se = std::sqrt(dense_.last_inverse_diagonal());
    int restricted_iterations = 0;
    const bool restricted_converged = firth(o, k_, &restricted_iterations);
    if (out.beta) out.beta[at] = beta;
    if (out.se) out.se[at] = se;
    if (out.deviance) out.deviance[at] = full;
    if (out.restricted_deviance) out.restricted_deviance[at] = -2 * lstar_;
    if (out.iterations) out.iterations[at] = iterations;
    if (out.status) {
      out.status[at] = converged && restricted_converged ? RefitStatus::converged
                                                         : RefitStatus::not_converged;
    }
  }

  std::unique_ptr<Reader> reader;
  ColumnPasses passes;
  std::vector<double> x;
  CarrierBound::Work bound_work;

 private:
  const double* column(std::size_t l) const { return l < k_ ? m_.basis + l * n_ : x.data(); }

  bool is_perfect(std::size_t i) const {
    return (m_.y[i] == 1.0 ? nu_[i] : mu_[i]) <= kPerfect;
  }

  // eta, mu and the deviance at coefficients b, with prior weights w.
  double evaluate(const double* b, const std::vector<double>& w) {
    return kern_.evaluate(m_.eta, cols_.data(), b, K_, n_, m_.y, w.data(), nullptr, mu_.data(),
                          nu_.data());
  }

  // X' W X at the current mu (row-major K x K) and the score X' (r + extra)
  // into grad_, with prior weights w; also fills ww_ and r_ = w (y - mu).
  const double* information(const std::vector<double>& w, const double* extra = nullptr) {
    kern_.information(cols_.data(), K_, n_, m_.y, w.data(), mu_.data(), nu_.data(), extra,
                      ww_.data(), r_.data(), hess_.data(), grad_.data());
    return hess_.data();
  }

  // Some row with prior weight w_i > 0 is fitted perfectly at the current mu.
  bool any_perfect(const std::vector<double>& w) const {
    for (std::size_t i = 0; i < n_; ++i) {
      if (w[i] > 0 && is_perfect(i)) return true;
    }
    return false;
  }

  // Newton-Raphson from b = 0 with prior weights w; true when converged.
  //
  // It also stops, unconverged, on separation: when the deviance has
  // settled (changed by at most tol (|dev| + 0.1)) while the step has not
  // (some coefficient moved by more than sqrt(tol) relative) and some used
  // row is fitted perfectly, three iterations running. Under separation the
  // perfectly fitted rows' share of the deviance vanishes geometrically
  // while the coefficients run off by about the same step every iteration,
  // so nothing but their size would change until max_iter; a finite fit,
  // which converges quadratically, never shows that pattern for more than
  // one iteration.
  bool newton(const RefitOptions& o, const std::vector<double>& w, int* iterations) {
    for (auto& v : b_) v = 0;
    dev_ = evaluate(b_.data(), w);
    const double root_tol = std::sqrt(o.tol);
    int runaway = 0;
    for (int it = 1; it <= o.max_iter; ++it) {
      *iterations = it;
      dense_.factor(information(w));
      dense_.solve(grad_.data(), delta_.data());
      double step = 1, dev_new = dev_;
      for (int half = 0; half < 40; ++half) {
        for (std::size_t l = 0; l < K_; ++l) trial_[l] = b_[l] + step * delta_[l];
        dev_new = evaluate(trial_.data(), w);
        if (dev_new <= dev_ * (1 + 1e-12) + 1e-300 || !std::isfinite(dev_)) break;
        step *= 0.5;
      }
      const double change = std::fabs(dev_ - dev_new);
      double moved = 0;
      for (std::size_t l = 0; l < K_; ++l) {
        moved = std::fmax(moved, std::fabs(step * delta_[l]) / (std::fabs(trial_[l]) + 1));
      }
      b_ = trial_;
      dev_ = dev_new;
      const bool settled = change <= o.tol * (std::fabs(dev_) + 0.1);
      if (settled && moved <= root_tol) return true;
      runaway = settled && any_perfect(w) ? runaway + 1 : 0;
      if (runaway >= 3) return false;
    }
    return false;
  }

  // The deviance the separated fit falls towards: the perfectly fitted rows
  // contribute nothing in the limit, so it is the fit of the same design to
  // the other rows (rank-deficient as it may be; the pseudo-inverse solve
  // handles that). Rows that become perfectly fitted in that fit are
  // dropped in turn.
  double limit_deviance(const RefitOptions& o) {
    std::vector<double>& w = weights_;
    for (int round = 0; round < 16; ++round) {
      std::size_t left = 0, dropped = 0;
      for (std::size_t i = 0; i < n_; ++i) {
        if (!(w[i] > 0)) continue;
        if (is_perfect(i)) {
          w[i] = 0;
          ++dropped;
        } else {
          ++left;
        }
      }
      if (left == 0) return 0.0;
      if (dropped == 0 && round > 0) return dev_;
      int iterations = 0;
      if (newton(o, w, &iterations)) return dev_;
    }
    return dev_;
  }

  // The log-likelihood penalised by half the log determinant of X' W X at b;
  // fills the modified score into grad_ (when X' W X is positive definite).
  double penalised(const double* b) {
    const double dev = evaluate(b, weights_);
    dense_.factor(information(weights_));
    const double ld = dense_.logdet();
    if (!std::isfinite(ld)) return -kInf;
    // h_i (1/2 - mu_i), h the diagonal of the weighted hat matrix.
    for (std::size_t i = 0; i < n_; ++i) {
      for (std::size_t l = 0; l < K_; ++l) trial_row_[l] = column(l)[i];
      const double hi = ww_[i] * dense_.quad_inverse(trial_row_.data(), z_.data());
      h_[i] = hi * (0.5 - mu_[i]);
    }
    information(weights_, h_.data());
    return -0.5 * dev + 0.5 * ld;
  }

  // Fisher scoring on Firth's modified score over the first `free`
  // coefficients (K_ for the full fit, k_ for the fit with beta at 0).
  // The information is not the Hessian of l*, so the iteration converges
  // linearly, not quadratically: a step of sqrt(tol) would leave an error of
  // the same order. It stops when the step is below tol itself.
  bool firth(const RefitOptions& o, std::size_t free, int* iterations) {
    for (auto& v : b_) v = 0;
    lstar_ = penalised(b_.data());
    const double step_tol = o.tol;
    if (free == 0) return true;
    for (int it = 1; it <= o.max_iter; ++it) {
      *iterations = it;
      // Step from the information of the free coefficients.
      if (free == K_) {
        dense_.solve(grad_.data(), delta_.data());
      } else {
        for (std::size_t a = 0; a < free; ++a) {
          for (std::size_t c = 0; c < free; ++c) sub_[a * free + c] = hess_[a * K_ + c];
        }
        restricted_.factor(sub_.data());
        restricted_.solve(grad_.data(), delta_.data());
        for (std::size_t l = free; l < K_; ++l) delta_[l] = 0;
      }
      double step = 1, l_new = lstar_;
      const double d_old = -2 * lstar_;
      for (int half = 0; half < 40; ++half) {
        for (std::size_t l = 0; l < K_; ++l) trial_[l] = b_[l] + step * delta_[l];
        l_new = penalised(trial_.data());
        const double d_new = -2 * l_new;
        if (d_new <= d_old + 1e-12 * std::fabs(d_old) + 1e-300) break;
        step *= 0.5;
      }
      const double change = std::fabs(2 * (l_new - lstar_));
      double moved = 0;
      for (std::size_t l = 0; l < K_; ++l) {
        moved = std::fmax(moved, std::fabs(step * delta_[l]) / (std::fabs(trial_[l]) + 1));
      }
      b_ = trial_;
      lstar_ = l_new;
      if (change <= o.tol * (std::fabs(2 * lstar_) + 0.1) && moved <= step_tol) return true;
    }
    return false;
  }

  std::vector<double> nu_, mu_, ww_, r_, h_;
  std::vector<double> b_, delta_, trial_, hess_, grad_, z_;
  Dense dense_, restricted_;
  std::vector<double> sub_, trial_row_;
  std::vector<double> weights_;
  std::vector<const double*> cols_;
  const Kernels& kern_ = kernels();
  double dev_ = 0, lstar_ = 0;
};

}  // namespace
}  // namespace detail

void refit(const Source& source, const Model& model, const std::vector<std::size_t>& columns,
           const RefitOutputs& out, const RefitOptions& options) {
  using namespace detail;
  check_model(model);
  check_source(source, model);
  if (options.threads < 1) throw std::invalid_argument("refit: threads must be at least 1");
  if (!(options.tol > 0)) throw std::invalid_argument("refit: tol must be positive");
  if (options.max_iter < 1) throw std::invalid_argument("refit: max_iter must be at least 1");
  if (std::isnan(options.skip_below)) throw std::invalid_argument("refit: skip_below is NaN");
  const std::size_t p = source.columns();
  for (std::size_t j : columns) {
    if (j >= p) {
      throw std::out_of_range("refit: column " + std::to_string(j) + " is outside the source's " +
                              std::to_string(p) + " columns");
    }
  }
  const ModelRows rows(model);
  const std::string& name = source.name();
  const bool bounded = !options.firth && options.skip_below > -kInf;
  std::unique_ptr<CarrierBound> bound;
  if (bounded) bound = std::make_unique<CarrierBound>(rows);
  auto make_state = [&] { return Fitter(rows, source); };
  auto task = [&](Fitter& f, std::size_t t) -> std::size_t {
    const std::size_t j = columns[t];
    f.reader->read(j, 1, f.x.data(), model.n);
    f.passes.count(f.x.data(), j, 1, Missing::mean, *f.reader, name, false);
    f.passes.fill(f.x.data(), 0);
    if (bounded) {
      const double b = (*bound)(f.x.data(), f.bound_work, options.skip_below);
      if (out.bound) out.bound[t] = b;
      if (b < options.skip_below) {
        if (out.beta) out.beta[t] = kNaN;
        if (out.se) out.se[t] = kNaN;
        if (out.deviance) out.deviance[t] = kNaN;
        if (out.iterations) out.iterations[t] = 0;
        if (out.status) out.status[t] = RefitStatus::bounded;
        return 1;
      }
    } else if (out.bound) {
      out.bound[t] = kNaN;
    }
    if (options.firth) {
      f.fit_firth(options, t, out);
    } else {
      f.fit(options, t, out);
    }
    return 1;
  };
  run_tasks(columns.size(), options.threads, options.progress, options.progress_interval_ms,
            options.cancel, make_state, task);
  source.check_unchanged();
}

}  // namespace quillet::engine
