// What every consumer of a column does first: its counts and mean, the
// missing values filled, and the residual against the model's columns.
#ifndef QUILLET_ENGINE_COLUMN_H
#define QUILLET_ENGINE_COLUMN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillet/engine.h"

namespace quillet::engine::detail {

// Per-row arrays derived from the model once per call (O(n k) doubles).
struct ModelRows {
  explicit ModelRows(const Model& m);

  const Model& model;
  std::size_t n, k;
  std::vector<double> used;     // 1 where w > 0, else 0
  bool all_used = true;         // every row has w > 0
  std::size_t n_used = 0, n_cases = 0;
  std::vector<double> is_case;  // 1 where used and y == 1
  // All-ones words where used; used and y == 1; used and y != 1.
  std::vector<std::int64_t> used_mask, case_mask, control_mask;
  std::vector<double> ww;       // w * var_w (0 on unused rows)
  std::vector<double> bw;       // n x k: ww * basis, column-major
  std::vector<double> c3;       // ww * (1 - 2 mu)
  std::vector<double> c4;       // ww * ((1 - mu)^3 + mu^3)
};

// What the first pass over a column finds.
struct ColumnCounts {
  double mean = 0;
  std::int64_t n_missing = 0;
  double case_sum = 0, control_sum = 0;
  std::int64_t case_n = 0, control_n = 0;
};

struct ColumnStats {
  double info_model = 0, xmax = 0, t3 = 0, t4 = 0;
};

// The two passes over a block of columns (n rows each, leading dimension
// n), with their buffers; one per worker, reused block after block.
class ColumnPasses {
 public:
  ColumnPasses(const ModelRows& rows, std::size_t width);

  // The first pass over columns [0, count) of x (the source's values;
  // column c is the source's column `first + c`, for messages): counts, the
  // mean of the present values and, when `project`, the k projections of
  // x_f, proj_l = sum_i ww_i basis_il x_f,i (the projection of x with
  // missing values 0 plus the mean times that of the missing rows). The
  // missing values then take the mean in x; the unused rows keep what they
  // held. Throws InputError naming the column (and the source row, through
  // the reader) for an infinity in a used row, or a NaN in one when missing
  // is raise.
  void count(double* x, std::size_t first, std::size_t count, Missing missing,
             const Reader& reader, const std::string& source_name, bool project);

  // x_f in place for column c after count: also 0 on the unused rows.
  void fill(double* x, std::size_t c) const;

  // Turns the counted columns of x into x_r = x_f - basis proj in place (0
  // on unused rows), with the statistics of that pass.
  void residualise(double* x);

  const ColumnCounts& counts(std::size_t c) const { return counts_[c]; }
  const ColumnStats& stats(std::size_t c) const { return stats_[c]; }
  // The missing used rows of column c, in increasing order.
  const std::uint32_t* missing_rows(std::size_t c) const {
    return missing_.data() + c * rows_.n;
  }

 private:
  struct alignas(64) Lanes {
    double v[8];
  };
  const ModelRows& rows_;
  std::size_t width_, count_ = 0;
  std::vector<Lanes> lanes_;
  std::vector<double> sums_, proj_, stats_out_;
  std::vector<std::uint32_t> missing_;
  std::vector<std::size_t> n_missing_;
  std::vector<std::uint64_t> flags_;
  std::vector<ColumnCounts> counts_;
  std::vector<ColumnStats> stats_;
};

}  // namespace quillet::engine::detail

#endif
