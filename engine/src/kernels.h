// The per-row loops of the engine, compiled once per x86-64 level
// (kernels_impl.h, instantiated by kernels_<level>.cpp with that level's
// flags) and picked once per process by the CPU's features.
//
// Every loop works on eight rows at a time as one 8-lane vector whose lane l
// holds the rows i with i mod 8 = l, the order row_sums.h fixes; the last
// partial group of rows is padded with values that add nothing. The
// arithmetic is lane-wise IEEE binary64 without contraction, so every level
// gives the same bits.
#ifndef QUILLET_ENGINE_KERNELS_H
#define QUILLET_ENGINE_KERNELS_H

#include <cstddef>

namespace quillet::engine::detail {

struct Counted {
  double sum, cases, controls, present, case_n, missing;
};

struct Residualised {
  double xmax, t3, t4;
};

struct Kernels {
  const char* name;
  // One pass over the column x: sums and counts of its present values over
  // the used rows, and for l < k the projections s_l = sum_i bw_l,i x0_i
  // (x0: x with missing values 0) and mi_l = sum of bw_l over the missing
  // used rows, so that x_f's projection is s_l + mean * mi_l (bw
  // column-major, 0 on unused rows). all_used: every row is used (used is
  // then not read).
  Counted (*count_project)(const double* x, const double* used, bool all_used,
                           const double* is_case, std::size_t n, std::size_t k, const double* bw,
                           double* s, double* mi);
  // x_f in place: the mean on missing used rows, 0 on unused rows.
  void (*fill)(double* x, const double* used, std::size_t n, double mean);
  // x_r = ((x_f - b_0 p_0) - b_1 p_1) - ... in place from x (missing values
  // taken as mean), 0 on unused rows, with max |x_r| (NaN if any is NaN)
  // and the moments sum c3 x_r^3 and sum c4 x_r^4.
  Residualised (*residual)(double* x, const double* used, bool all_used, std::size_t n,
                           std::size_t k, double mean, const double* basis, const double* proj,
                           const double* c3, const double* c4);
  // eta = eta0 + sum_l cols[l] b[l] (terms with b[l] = 0 skipped), then
  // mu = 1 / (1 + exp(-eta)) and nu = 1 - mu (each without cancellation),
  // and the deviance 2 sum_i w_i (-log q_i) over rows with w_i > 0
  // (q = mu where y = 1, else nu), returned.
  double (*evaluate)(const double* eta0, const double* const* cols, const double* b,
                     std::size_t K, std::size_t n, const double* y, const double* w, double* eta,
                     double* mu, double* nu);
  // ww = w mu nu, r = w (y - mu) (w <= 0 counts as 0), and X' diag(ww) X
  // (row-major K x K, both triangles) and X' (r + extra) (extra may be
  // null).
  void (*information)(const double* const* cols, std::size_t K, std::size_t n, const double* y,
                      const double* w, const double* mu, const double* nu, const double* extra,
                      double* ww, double* r, double* hess, double* grad);
};

// The kernels of the widest level this CPU runs.
const Kernels& kernels();

// Every level this CPU runs (for the tests that compare them).
std::size_t kernel_levels(const Kernels** out, std::size_t most);

}  // namespace quillet::engine::detail

#endif
