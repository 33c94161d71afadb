#include "column.h"

#include <cmath>
#include <string>

#include "kernels.h"

namespace quillet::engine::detail {

ModelRows::ModelRows(const Model& m)
    : model(m), n(m.n), k(m.k), used(m.n), is_case(m.n), ww(m.n), bw(m.n * m.k), c3(m.n), c4(m.n) {
  for (std::size_t i = 0; i < n; ++i) {
    const bool u = m.w[i] > 0.0;
    used[i] = u ? 1.0 : 0.0;
    all_used = all_used && u;
    is_case[i] = (u && m.y[i] == 1.0) ? 1.0 : 0.0;
    const double wv = u ? m.w[i] * m.var_w[i] : 0.0;
    ww[i] = wv;
    const double mu = m.mu[i], nu = 1.0 - mu;
    c3[i] = wv * (1.0 - 2.0 * mu);
    c4[i] = wv * ((nu * nu) * nu + (mu * mu) * mu);
  }
  for (std::size_t l = 0; l < k; ++l) {
    for (std::size_t i = 0; i < n; ++i) bw[l * n + i] = ww[i] * m.basis[l * n + i];
  }
}

namespace {

// Model columns whose projections fit on the stack.
constexpr std::size_t kMaxStack = 16;

[[noreturn]] void refuse(const std::string& source, std::size_t column, std::size_t row,
                         const char* what) {
  throw InputError("'" + source + "': " + what + " in column " + std::to_string(column) +
                   " (row " + std::to_string(row) + ")");
}

}  // namespace

ColumnCounts count_column(const ModelRows& r, const double* x, std::size_t column, Missing missing,
                          const Reader& reader, const std::string& source_name, double* proj) {
  const std::size_t n = r.n;
  const double* used = r.used.data();
  const std::size_t k = proj != nullptr ? r.k : 0;
  double s[kMaxStack], mi[kMaxStack];
  std::vector<double> heap;
  double* sp = s;
  double* mp = mi;
  if (k > kMaxStack) {
    heap.resize(2 * k);
    sp = heap.data();
    mp = heap.data() + k;
  }
  const Counted t =
      kernels().count_project(x, used, r.all_used, r.is_case.data(), n, k, r.bw.data(), sp, mp);
  ColumnCounts c;
  c.n_missing = static_cast<std::int64_t>(t.missing);
  c.case_n = static_cast<std::int64_t>(t.case_n);
  c.control_n = static_cast<std::int64_t>(t.present) - c.case_n;
  c.case_sum = t.cases;
  c.control_sum = t.controls;
  if (!std::isfinite(t.sum) || !std::isfinite(t.controls)) {
    // An infinity, or a sum that overflowed; only the former is refused.
    for (std::size_t j = 0; j < n; ++j) {
      if (used[j] != 0.0 && std::isinf(x[j])) {
        refuse(source_name, column, reader.source_row(j),
               "infinite value (only NaN may mark a missing value)");
      }
    }
  }
  if (c.n_missing > 0 && missing == Missing::raise) {
    for (std::size_t j = 0; j < n; ++j) {
      if (used[j] != 0.0 && std::isnan(x[j])) {
        refuse(source_name, column, reader.source_row(j),
               "missing value (NaN; fill it with the column mean with missing='mean')");
      }
    }
  }
  c.mean = t.sum / t.present;  // 0 / 0 = NaN when nothing is present
  // x_f = x0 + mean * (missing indicator), so its projection is the sum of
  // the two; with nothing missing, exactly s.
  for (std::size_t l = 0; l < k; ++l) proj[l] = c.n_missing > 0 ? sp[l] + c.mean * mp[l] : sp[l];
  return c;
}

void fill_column(const ModelRows& r, double* x, double mean) {
  kernels().fill(x, r.used.data(), r.n, mean);
}

ColumnStats residualise_column(const ModelRows& r, double* x, double mean, const double* proj) {
  ColumnStats s;
  for (std::size_t l = 0; l < r.k; ++l) s.info_model += proj[l] * proj[l];
  const Residualised q = kernels().residual(x, r.used.data(), r.all_used, r.n, r.k, mean,
                                            r.model.basis, proj, r.c3.data(), r.c4.data());
  s.xmax = q.xmax;
  s.t3 = q.t3;
  s.t4 = q.t4;
  return s;
}

}  // namespace quillet::engine::detail
