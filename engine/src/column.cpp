#include "column.h"

#include <cmath>
#include <string>

#include "row_sums.h"

namespace quillet::engine::detail {

ModelRows::ModelRows(const Model& m)
    : model(m), n(m.n), k(m.k), used(m.n), is_case(m.n), ww(m.n), bw(m.n * m.k), c3(m.n), c4(m.n) {
  for (std::size_t i = 0; i < n; ++i) {
    const bool u = m.w[i] > 0.0;
    used[i] = u ? 1.0 : 0.0;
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

[[noreturn]] void refuse(const std::string& source, std::size_t column, std::size_t row,
                         const char* what) {
  throw InputError("'" + source + "': " + what + " in column " + std::to_string(column) +
                   " (row " + std::to_string(row) + ")");
}

}  // namespace

ColumnCounts fill_column(const ModelRows& r, double* x, std::size_t column, Missing missing,
                         const Reader& reader, const std::string& source_name, double* proj) {
  const std::size_t n = r.n;
  const double* used = r.used.data();
  const double* is_case = r.is_case.data();
  // One pass: present values summed overall and by response, and counted.
  // A NaN or an unused row contributes through a select, never through
  // arithmetic, so that NaNs in rows that take no part leave no trace.
  Lanes sum, case_sum, control_sum, present_n, case_n, missing_n;
  std::size_t i = 0;
  auto row = [&](std::size_t j, std::size_t l) {
    const double v = x[j];
    const bool nan = std::isnan(v);
    const bool present = used[j] != 0.0 && !nan;
    const double xv = present ? v : 0.0;
    sum.s[l] += xv;
    case_sum.s[l] += is_case[j] != 0.0 ? xv : 0.0;
    control_sum.s[l] += is_case[j] != 0.0 ? 0.0 : xv;
    present_n.s[l] += present ? 1.0 : 0.0;
    case_n.s[l] += (present && is_case[j] != 0.0) ? 1.0 : 0.0;
    missing_n.s[l] += (used[j] != 0.0 && nan) ? 1.0 : 0.0;
  };
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) row(i + l, l);
  }
  for (std::size_t l = 0; i < n; ++i, ++l) row(i, l);

  ColumnCounts c;
  const double total = sum.total();
  const double cases = case_sum.total();
  const double count = present_n.total();
  c.n_missing = static_cast<std::int64_t>(missing_n.total());
  c.case_n = static_cast<std::int64_t>(case_n.total());
  c.control_n = static_cast<std::int64_t>(count) - c.case_n;
  c.case_sum = cases;
  c.control_sum = control_sum.total();
  if (!std::isfinite(total) || !std::isfinite(c.control_sum)) {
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
  c.mean = total / count;  // 0 / 0 = NaN when nothing is present
  const double mean = c.mean;
  // x_f in place, with the first projection in the same pass.
  const double* bw = r.bw.data();
  Lanes p0;
  auto fill = [&](std::size_t j) {
    const double v = x[j];
    const double f = used[j] != 0.0 ? (std::isnan(v) ? mean : v) : 0.0;
    x[j] = f;
    return f;
  };
  if (r.k == 0) {
    for (std::size_t j = 0; j < n; ++j) fill(j);
    return c;
  }
  add_rows(p0, n, [&](std::size_t j) { return bw[j] * fill(j); });
  proj[0] = p0.total();
  for (std::size_t l = 1; l < r.k; ++l) {
    const double* b = bw + l * n;
    proj[l] = sum_rows(n, [&](std::size_t j) { return b[j] * x[j]; });
  }
  return c;
}

ColumnStats residualise_column(const ModelRows& r, double* x, const double* proj) {
  const std::size_t n = r.n, k = r.k;
  const double* basis = r.model.basis;
  const double* used = r.used.data();
  const double* c3 = r.c3.data();
  const double* c4 = r.c4.data();
  ColumnStats s;
  for (std::size_t l = 0; l < k; ++l) s.info_model += proj[l] * proj[l];
  // The model's columns are subtracted one at a time, in order, for every row.
  for (std::size_t l = 0; l + 1 < k; ++l) {
    const double* b = basis + l * n;
    const double pl = proj[l];
    for (std::size_t j = 0; j < n; ++j) x[j] = x[j] - b[j] * pl;
  }
  const double* last = k ? basis + (k - 1) * n : nullptr;
  const double plast = k ? proj[k - 1] : 0.0;
  Lanes t3, t4, big;
  bool nan = false;
  std::size_t i = 0;
  auto row = [&](std::size_t j, std::size_t l) {
    double v = k ? x[j] - last[j] * plast : x[j];
    v = used[j] != 0.0 ? v : 0.0;
    x[j] = v;
    const double a = std::fabs(v);
    big.s[l] = a > big.s[l] ? a : big.s[l];
    nan = nan || std::isnan(v);
    const double v2 = v * v;
    t3.s[l] += c3[j] * (v2 * v);
    t4.s[l] += c4[j] * (v2 * v2);
  };
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) row(i + l, l);
  }
  for (std::size_t l = 0; i < n; ++i, ++l) row(i, l);
  s.t3 = t3.total();
  s.t4 = t4.total();
  double m = 0.0;
  for (double b : big.s) m = b > m ? b : m;
  s.xmax = nan ? std::nan("") : m;
  return s;
}

}  // namespace quillet::engine::detail
