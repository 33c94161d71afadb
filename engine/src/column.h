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

// Turns the column x (the source's values, n rows) into x_f in place: counts,
// mean, missing values filled (or refused), unused rows 0. proj gets the k
// projections sum_i ww_i basis_il x_f,i. Throws InputError naming the column
// (and the source row, through the reader) for an infinity in a used row, or
// a NaN in one when missing is raise.
ColumnCounts fill_column(const ModelRows& rows, double* x, std::size_t column, Missing missing,
                         const Reader& reader, const std::string& source_name, double* proj);

// Turns x_f into x_r = x_f - basis proj (0 on unused rows) in place, with the
// statistics of that pass.
ColumnStats residualise_column(const ModelRows& rows, double* x, const double* proj);

}  // namespace quillet::engine::detail

#endif
