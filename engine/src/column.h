// What every consumer of a column does first: its counts and mean, the
// missing values filled, and the residual against the model's columns.
#ifndef QUILLET_ENGINE_COLUMN_H
#define QUILLET_ENGINE_COLUMN_H

#include <cstddef>
#include <cstdint>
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
  std::vector<double> is_case;  // 1 where used and y == 1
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

// The first pass over the column x (the source's values, n rows): counts,
// the mean of the present values, and, when proj is not null, the k
// projections of x_f, proj_l = sum_i ww_i basis_il x_f,i (as the projection
// of x with missing values 0 plus the mean times that of the missing rows).
// Throws InputError naming the column (and the source row, through the
// reader) for an infinity in a used row, or a NaN in one when missing is
// raise. x is left as it was.
ColumnCounts count_column(const ModelRows& rows, const double* x, std::size_t column,
                          Missing missing, const Reader& reader, const std::string& source_name,
                          double* proj);

// x_f in place: missing values in used rows the mean, unused rows 0.
void fill_column(const ModelRows& rows, double* x, double mean);

// Turns x (as count_column saw it) into x_r = x_f - basis proj in place (0
// on unused rows), with the statistics of that pass.
ColumnStats residualise_column(const ModelRows& rows, double* x, double mean, const double* proj);

}  // namespace quillet::engine::detail

#endif
