// What the engine's tests share: random data, a model with a W-orthonormal
// basis, files written byte by byte, and plain long-double references.
#ifndef QUILLET_ENGINE_TEST_SUPPORT_H
#define QUILLET_ENGINE_TEST_SUPPORT_H

#include <quillet.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillet/engine.h"

namespace qe = quillet::engine;

namespace engine_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A file in the test's temporary directory, removed with its owner.
class TempFile {
 public:
  explicit TempFile(const std::string& tag) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir ? dir : "/tmp") + "/quillet_engine_" + std::to_string(::getpid()) +
            "_" + std::to_string(counter()++) + "_" + tag;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void write(const std::vector<unsigned char>& bytes) const {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::string path_;
};

// A column-major n x p matrix of genotypes 0/1/2 (as doubles), with a share
// of missing calls (NaN).
inline std::vector<double> genotypes(std::size_t n, std::size_t p, double missing,
                                     std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> x(n * p);
  for (std::size_t j = 0; j < p; ++j) {
    const double f = 0.05 + 0.45 * u(rng);
    for (std::size_t i = 0; i < n; ++i) {
      double g = (u(rng) < f) + (u(rng) < f);
      x[j * n + i] = u(rng) < missing ? kNaN : g;
    }
  }
  return x;
}

// The .bed bytes of a genotype matrix (counts of A1; NaN missing).
inline std::vector<unsigned char> bed_bytes(const std::vector<double>& x, std::size_t n,
                                            std::size_t p) {
  const std::size_t bpv = (n + 3) / 4;
  std::vector<unsigned char> out = {0x6c, 0x1b, 0x01};
  out.resize(3 + bpv * p, 0);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = x[j * n + i];
      const unsigned code = std::isnan(v) ? 1u : v == 2 ? 0u : v == 1 ? 2u : 3u;
      out[3 + j * bpv + i / 4] |= static_cast<unsigned char>(code << (2 * (i % 4)));
    }
  }
  return out;
}

// A .npy (version 1.0) file of a 2-D array whose bytes are given in the
// stated order.
inline std::vector<unsigned char> npy_bytes(const std::string& descr, bool fortran, std::size_t rows,
                                            std::size_t cols, const void* data, std::size_t bytes) {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " +
                       (fortran ? "True" : "False") + ", 'shape': (" + std::to_string(rows) +
                       ", " + std::to_string(cols) + "), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::vector<unsigned char> out = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  out.push_back(static_cast<unsigned char>(header.size() & 0xff));
  out.push_back(static_cast<unsigned char>(header.size() >> 8));
  out.insert(out.end(), header.begin(), header.end());
  const auto* d = static_cast<const unsigned char*>(data);
  out.insert(out.end(), d, d + bytes);
  return out;
}

// A model over n rows: covariates Z (intercept and k - 1 Gaussian columns),
// eta = Z c (the intercept's coefficient given), mu = expit(eta), y drawn from mu, some rows unused (w = 0), the
// others with weights in [0.5, 2]; basis = Z made W-orthonormal by modified
// Gram-Schmidt in long double.
struct TestModel {
  std::size_t n = 0, k = 0;
  std::vector<double> z, basis, y, mu, eta, var_w, w;
  double deviance = 0;

  qe::Model view() const {
    return {n, k, basis.data(), y.data(), mu.data(), eta.data(), var_w.data(), w.data(), deviance};
  }
};

// The model's basis (Z made W-orthonormal over the used rows by modified
// Gram-Schmidt in long double) and deviance, from its z, w and mu.
inline void orthonormalise(TestModel& m) {
  const std::size_t n = m.n, k = m.k;
  std::vector<long double> q(n * k);
  for (std::size_t i = 0; i < n * k; ++i) q[i] = m.z[i];
  for (std::size_t l = 0; l < k; ++l) {
    for (std::size_t c = 0; c < l; ++c) {
      long double d = 0;
      for (std::size_t i = 0; i < n; ++i) d += (long double)m.w[i] * m.var_w[i] * q[c * n + i] * q[l * n + i];
      for (std::size_t i = 0; i < n; ++i) q[l * n + i] -= d * q[c * n + i];
    }
    long double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += (long double)m.w[i] * m.var_w[i] * q[l * n + i] * q[l * n + i];
    s = std::sqrt(s);
    for (std::size_t i = 0; i < n; ++i) q[l * n + i] /= s;
  }
  m.basis.resize(n * k);
  for (std::size_t i = 0; i < n * k; ++i) m.basis[i] = m.w[i % n] > 0 ? (double)q[i] : 0.0;
  long double dev = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (m.w[i] > 0) dev -= 2.0L * m.w[i] * std::log((long double)(m.y[i] == 1 ? m.mu[i] : 1 - m.mu[i]));
  }
  m.deviance = (double)dev;
}


inline TestModel make_model(std::size_t n, std::size_t k, std::uint64_t seed, double unused = 0.05,
                            bool unit_weights = false, double intercept = -0.4) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> g(0, 1);
  TestModel m;
  m.n = n;
  m.k = k;
  m.z.resize(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t l = 0; l < k; ++l) m.z[l * n + i] = l == 0 ? 1.0 : g(rng);
  }
  m.y.resize(n);
  m.mu.resize(n);
  m.eta.resize(n);
  m.var_w.resize(n);
  m.w.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    double e = intercept;
    for (std::size_t l = 1; l < k; ++l) e += 0.3 * m.z[l * n + i] / static_cast<double>(l);
    m.eta[i] = e;
    m.mu[i] = 1 / (1 + std::exp(-e));
    m.var_w[i] = m.mu[i] * (1 - m.mu[i]);
    const bool used = u(rng) >= unused;
    m.w[i] = used ? (unit_weights ? 1.0 : 0.5 + 1.5 * u(rng)) : 0.0;
    m.y[i] = used && u(rng) < m.mu[i] ? 1.0 : 0.0;
  }
  orthonormalise(m);
  return m;
}

// Refits the model's z to its y and w by Newton's method in long double,
// with eta = offset + z b (offset may be null), and sets eta, mu, var_w,
// the basis and the deviance from the fit: the model at its maximum
// likelihood, as a scan's model is.
inline void fit_to_maximum(TestModel& m, const double* offset = nullptr) {
  using LD = long double;
  const std::size_t n = m.n, k = m.k;
  std::vector<LD> b(k, 0), t(n);
  for (int it = 0; it < 50; ++it) {
    std::vector<LD> h(k * k, 0), g(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      t[i] = offset ? offset[i] : 0;
      for (std::size_t l = 0; l < k; ++l) t[i] += m.z[l * n + i] * b[l];
      const LD mu = 1 / (1 + std::exp(-t[i])), v = m.w[i] * mu * (1 - mu);
      for (std::size_t a = 0; a < k; ++a) {
        g[a] += m.w[i] * (m.y[i] - mu) * m.z[a * n + i];
        for (std::size_t c = 0; c < k; ++c) h[a * k + c] += v * m.z[a * n + i] * m.z[c * n + i];
      }
    }
    // h d = g by Gauss-Jordan (h is positive definite: no pivoting).
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t r = 0; r < k; ++r) {
        if (r == c) continue;
        const LD f = h[r * k + c] / h[c * k + c];
        for (std::size_t q = c; q < k; ++q) h[r * k + q] -= f * h[c * k + q];
        g[r] -= f * g[c];
      }
    }
    for (std::size_t c = 0; c < k; ++c) b[c] += g[c] / h[c * k + c];
  }
  for (std::size_t i = 0; i < n; ++i) {
    LD e = offset ? offset[i] : 0;
    for (std::size_t l = 0; l < k; ++l) e += m.z[l * n + i] * b[l];
    const LD mu = 1 / (1 + std::exp(-e));
    m.eta[i] = (double)e;
    m.mu[i] = (double)mu;
    m.var_w[i] = (double)(mu * (1 - mu));
  }
  orthonormalise(m);
}

// x_r of one column by the definition, in long double, rounded at the end.
inline std::vector<double> reference_residual(const TestModel& m, const double* x,
                                              long double* info_model = nullptr) {
  const std::size_t n = m.n;
  long double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (m.w[i] > 0 && !std::isnan(x[i])) {
      sum += x[i];
      ++count;
    }
  }
  const long double mean = sum / count;
  std::vector<long double> xf(n);
  for (std::size_t i = 0; i < n; ++i) {
    xf[i] = m.w[i] > 0 ? (std::isnan(x[i]) ? mean : (long double)x[i]) : 0.0L;
  }
  std::vector<long double> r = xf;
  long double im = 0;
  for (std::size_t l = 0; l < m.k; ++l) {
    long double p = 0;
    for (std::size_t i = 0; i < n; ++i) p += (long double)m.w[i] * m.var_w[i] * m.basis[l * n + i] * xf[i];
    im += p * p;
    for (std::size_t i = 0; i < n; ++i) r[i] -= m.basis[l * n + i] * p;
  }
  if (info_model) *info_model = im;
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = m.w[i] > 0 ? (double)r[i] : 0.0;
  return out;
}

// A column-major n x p float64 matrix as a source (borrowed).
inline std::unique_ptr<qe::Source> column_major(const std::vector<double>& x, std::size_t n,
                                                std::size_t p) {
  return qe::array_source(x.data(), qe::DType::float64, n, p, 1, static_cast<std::ptrdiff_t>(n));
}

// A penalty per column, different for neighbouring columns, so that a
// column scored with another's inputs shows.
inline std::vector<double> penalties(std::size_t p) {
  std::vector<double> pen(p);
  for (std::size_t j = 0; j < p; ++j) pen[j] = 0.5 + 0.37 * static_cast<double>(j % 11);
  return pen;
}

// The usual test problem: a model, genotypes with missing calls, their
// penalties, and the matrix as a source (which reads x as it is when used).
struct Problem {
  Problem(std::size_t n_, std::size_t p_, std::size_t k, double missing, std::uint64_t seed)
      : n(n_), p(p_), m(make_model(n_, k, seed)), x(genotypes(n_, p_, missing, seed + 1)),
        pen(penalties(p_)), src(column_major(x, n_, p_)) {}
  std::size_t n, p;
  TestModel m;
  std::vector<double> x, pen;
  std::unique_ptr<qe::Source> src;
};

struct Scored {
  std::vector<double> info, coef, dev;
};

// calc_dev_binary on the given columns (n x p, column-major).
inline Scored library_scores(const TestModel& m, const std::vector<double>& xr, std::size_t p,
                             const double* penalty) {
  Scored s{std::vector<double>(p), std::vector<double>(p), std::vector<double>(p)};
  std::vector<double> resid(m.n);
  const auto n32 = static_cast<std::int32_t>(m.n), p32 = static_cast<std::int32_t>(p);
  calc_dev_binary(xr.data(), &n32, &p32, m.y.data(), m.mu.data(), m.eta.data(), m.var_w.data(),
                  m.w.data(), resid.data(), penalty, s.info.data(), s.coef.data(), s.dev.data());
  return s;
}

inline bool same_bits(double a, double b) {
  std::uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y;
}

inline double relative(double got, long double want) {
  if (want == 0) return std::fabs(got);
  return (double)(std::fabs((long double)got - want) / std::fabs(want));
}

}  // namespace engine_test

#endif
