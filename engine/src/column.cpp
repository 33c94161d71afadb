#include "column.h"

#include <cmath>
#include <string>

#include "kernels.h"

namespace quillet::engine::detail {

ModelRows::ModelRows(const Model& m)
    : model(m), n(m.n), k(m.k), used(m.n), is_case(m.n), used_mask(m.n), case_mask(m.n),
      control_mask(m.n), ww(m.n), bw(m.n * m.k), c3(m.n), c4(m.n) {
  for (std::size_t i = 0; i < n; ++i) {
    const bool u = m.w[i] > 0.0;
    const bool is_one = u && m.y[i] == 1.0;
    used[i] = u ? 1.0 : 0.0;
    all_used = all_used && u;
    n_used += u;
    n_cases += is_one;
    is_case[i] = is_one ? 1.0 : 0.0;
    used_mask[i] = u ? -1 : 0;
    case_mask[i] = is_one ? -1 : 0;
    control_mask[i] = u && !is_one ? -1 : 0;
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

ColumnPasses::ColumnPasses(const ModelRows& rows, std::size_t width)
    : rows_(rows), width_(width), lanes_(width * (rows.k > 1 ? 2 + rows.k : 3)),
      sums_(width * (2 + rows.k)), proj_(width * rows.k), stats_out_(3 * width),
      missing_(width * rows.n), n_missing_(width), flags_(width * ((rows.n + 63) / 64)), counts_(width), stats_(width) {}

void ColumnPasses::count(double* x, std::size_t first, std::size_t count, Missing missing,
                         const Reader& reader, const std::string& source_name, bool project) {
  const ModelRows& r = rows_;
  const std::size_t n = r.n, k = project ? r.k : 0, stride = 2 + k;
  count_ = count;
  kernels().count_block(x, n, count, n, k, r.used_mask.data(), r.all_used, r.case_mask.data(),
                        r.control_mask.data(), r.bw.data(), lanes_[0].v, sums_.data(),
                        missing_.data(), n_missing_.data(), flags_.data());
  for (std::size_t c = 0; c < count; ++c) {
    double* col = x + c * n;
    const double* s = sums_.data() + c * stride;
    const std::uint32_t* miss = missing_rows(c);
    const std::size_t n_miss = n_missing_[c];
    ColumnCounts& cc = counts_[c];
    cc.case_sum = s[0];
    cc.control_sum = s[1];
    if (!std::isfinite(s[0]) || !std::isfinite(s[1])) {
      // An infinity, or a sum that overflowed; only the former is refused.
      for (std::size_t j = 0; j < n; ++j) {
        if (r.used[j] != 0.0 && std::isinf(col[j])) {
          refuse(source_name, first + c, reader.source_row(j),
                 "infinite value (only NaN may mark a missing value)");
        }
      }
    }
    if (n_miss > 0 && missing == Missing::raise) {
      refuse(source_name, first + c, reader.source_row(miss[0]),
             "missing value (NaN; fill it with the column mean with missing='mean')");
    }
    std::size_t missing_cases = 0;
    for (std::size_t m = 0; m < n_miss; ++m) missing_cases += r.is_case[miss[m]] != 0.0;
    const std::size_t present = r.n_used - n_miss;
    cc.n_missing = static_cast<std::int64_t>(n_miss);
    cc.case_n = static_cast<std::int64_t>(r.n_cases - missing_cases);
    cc.control_n = static_cast<std::int64_t>(present) - cc.case_n;
    // 0 / 0 = NaN when nothing is present.
    cc.mean = (cc.case_sum + cc.control_sum) / static_cast<double>(present);
    for (std::size_t m = 0; m < n_miss; ++m) col[miss[m]] = cc.mean;
    // x_f = x0 + mean * (missing indicator), so its projection is the sum of
    // the two. The missing rows' part adds row i to partial sum i mod 8 in
    // increasing order and the partials as the kernels do: the same bits as
    // a masked vector sum over every row, at the cost of the few missing
    // rows alone.
    double* proj = proj_.data() + c * r.k;
    for (std::size_t l = 0; l < k; ++l) {
      proj[l] = s[2 + l];
      if (n_miss == 0) continue;
      const double* b = r.bw.data() + l * n;
      double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (std::size_t m = 0; m < n_miss; ++m) part[miss[m] % 8] += b[miss[m]];
      const double mi =
          ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
      proj[l] = s[2 + l] + cc.mean * mi;
    }
  }
}

void ColumnPasses::fill(double* x, std::size_t c) const {
  (void)c;
  // The missing rows hold the mean already; only the unused rows are left.
  if (!rows_.all_used) kernels().fill(x, rows_.used.data(), rows_.n, 0.0);
}

void ColumnPasses::residualise(double* x) {
  const ModelRows& r = rows_;
  const std::size_t n = r.n, k = r.k;
  kernels().residual_block(x, n, count_, n, k, r.used_mask.data(), r.all_used, r.model.basis,
                           proj_.data(), r.c3.data(), r.c4.data(), lanes_[0].v, stats_out_.data());
  for (std::size_t c = 0; c < count_; ++c) {
    ColumnStats& st = stats_[c];
    const double* proj = proj_.data() + c * k;
    st.info_model = 0;
    for (std::size_t l = 0; l < k; ++l) st.info_model += proj[l] * proj[l];
    st.xmax = stats_out_[3 * c];
    st.t3 = stats_out_[3 * c + 1];
    st.t4 = stats_out_[3 * c + 2];
    if (std::isnan(st.t3) || std::isnan(st.t4)) {
      // Some x_r may be NaN (a projection that overflowed), which the max
      // leaves out: look.
      const double* col = x + c * n;
      for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(col[i])) {
          st.xmax = std::nan("");
          break;
        }
      }
    }
  }
}

}  // namespace quillet::engine::detail
