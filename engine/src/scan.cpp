// The scan: each worker reads a block of columns into its own buffer, turns
// every column into its residual in two passes over the block while it is
// still in cache (counts and projections, the missing values filled; then
// the subtraction with the bound's statistics), and scores the whole block
// with one calc_dev_binary call.
#include <quillet.h>

#include <algorithm>
#include <limits>
#include <string>

#include "column.h"
#include "parallel.h"
#include "quillet/engine.h"

namespace quillet::engine {
namespace detail {

void check_model(const Model& m) {
  if (m.n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("model: n = " + std::to_string(m.n) +
                                " rows do not fit calc_dev_binary's 32-bit count");
  }
  if (m.n > 0 && (m.y == nullptr || m.mu == nullptr || m.eta == nullptr || m.var_w == nullptr ||
                  m.w == nullptr || (m.k > 0 && m.basis == nullptr))) {
    throw std::invalid_argument("model: an array is null");
  }
}

void check_source(const Source& source, const Model& model) {
  if (source.rows() != model.n) {
    throw std::invalid_argument("the source has " + std::to_string(source.rows()) +
                                " rows, the model " + std::to_string(model.n));
  }
}

// A worker's buffers for the scan.
struct ScanWorker {
  std::unique_ptr<Reader> reader;
  std::vector<double> block, resid;
  std::unique_ptr<ColumnPasses> passes;
};

}  // namespace detail

std::size_t default_block_columns(std::size_t n) {
  // A multiple of 8: calc_dev_binary scores eight columns side by side, and
  // a last group of fewer costs as much as a full one.
  const std::size_t bytes = std::size_t{1} << 20;
  const std::size_t per_column = 8 * std::max<std::size_t>(n, 1);
  return std::clamp<std::size_t>(bytes / per_column / 8 * 8, 8, 1024);
}

void scan(const Source& source, const Model& model, const double* penalty,
          const std::vector<ColumnRange>& ranges, const ScanOutputs& out,
          const ScanOptions& options) {
  using namespace detail;
  check_model(model);
  check_source(source, model);
  if (out.info == nullptr || out.coef == nullptr || out.dev == nullptr) {
    throw std::invalid_argument("scan: the info, coef and dev outputs are required");
  }
  if (options.threads < 1) throw std::invalid_argument("scan: threads must be at least 1");
  const std::size_t p = source.columns();
  for (const auto& r : ranges) {
    if (r.start > r.stop || r.stop > p) {
      throw std::out_of_range("scan: column range [" + std::to_string(r.start) + ", " +
                              std::to_string(r.stop) + ") is outside the source's " +
                              std::to_string(p) + " columns");
    }
  }
  if (penalty == nullptr && p > 0) throw std::invalid_argument("scan: penalty is null");
  const std::size_t n = model.n;
  const std::size_t width = options.block_columns ? options.block_columns : default_block_columns(n);
  if (width > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("scan: block_columns is too large");
  }
  std::vector<ColumnRange> blocks;
  for (const auto& r : ranges) {
    for (std::size_t a = r.start; a < r.stop; a += std::min(width, r.stop - a)) {
      blocks.push_back({a, a + std::min(width, r.stop - a)});
    }
  }
  const ModelRows rows(model);
  const std::string& name = source.name();

  auto make_state = [&] {
    ScanWorker s;
    s.reader = source.reader();
    s.block.resize(n * width);
    s.resid.resize(n);
    s.passes = std::make_unique<ColumnPasses>(rows, width);
    return s;
  };
  auto task = [&](ScanWorker& s, std::size_t t) -> std::size_t {
    const ColumnRange b = blocks[t];
    const std::size_t count = b.stop - b.start;
    double* block = s.block.data();
    s.reader->read(b.start, count, block, n);
    ColumnPasses& passes = *s.passes;
    passes.count(block, b.start, count, options.missing, *s.reader, name, true);
    passes.residualise(block);
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t j = b.start + c;
      const ColumnCounts& cc = passes.counts(c);
      const ColumnStats& st = passes.stats(c);
      if (out.info_model) out.info_model[j] = st.info_model;
      if (out.mean) out.mean[j] = cc.mean;
      if (out.n_missing) out.n_missing[j] = cc.n_missing;
      if (out.xmax) out.xmax[j] = st.xmax;
      if (out.t3) out.t3[j] = st.t3;
      if (out.t4) out.t4[j] = st.t4;
      if (out.case_sum) out.case_sum[j] = cc.case_sum;
      if (out.case_n) out.case_n[j] = cc.case_n;
      if (out.control_sum) out.control_sum[j] = cc.control_sum;
      if (out.control_n) out.control_n[j] = cc.control_n;
    }
    const auto n32 = static_cast<std::int32_t>(n);
    const auto p32 = static_cast<std::int32_t>(count);
    calc_dev_binary(block, &n32, &p32, model.y, model.mu, model.eta, model.var_w, model.w,
                    s.resid.data(), penalty + b.start, out.info + b.start, out.coef + b.start,
                    out.dev + b.start);
    return count;
  };
  run_tasks(blocks.size(), options.threads, options.progress, options.progress_interval_ms,
            options.cancel, make_state, task);
  source.check_unchanged();
}

void read_columns(const Source& source, const Model& model, const std::vector<std::size_t>& columns,
                  double* out) {
  using namespace detail;
  check_model(model);
  check_source(source, model);
  const std::size_t p = source.columns();
  for (std::size_t j : columns) {
    if (j >= p) {
      throw std::out_of_range("read_columns: column " + std::to_string(j) + " is outside the "
                              "source's " + std::to_string(p) + " columns");
    }
  }
  const ModelRows rows(model);
  auto reader = source.reader();
  ColumnPasses passes(rows, 1);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    double* x = out + c * model.n;
    reader->read(columns[c], 1, x, model.n);
    passes.count(x, columns[c], 1, Missing::mean, *reader, source.name(), false);
    passes.fill(x, 0);
  }
  source.check_unchanged();
}

}  // namespace quillet::engine
