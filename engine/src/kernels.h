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
#include <cstdint>

namespace quillet::engine::detail {

struct Kernels {
  const char* name;
  // The first pass over `count` columns of a block (column c at x + c * ld,
  // n rows each), a chunk of rows at a time for every column: into sums,
  // per column (2 + k values), the sum of its present values over the used
  // cases (cases: all-ones where used and y = 1), over the used controls,
  // then for l < k the projection sum_i bw_l,i x0_i (x0: x with missing
  // values and unused rows 0; bw column-major, 0 on unused rows). A missing
  // value is a NaN in a used row: column c's go to missing[c * n ...], in
  // increasing row order, n_missing[c] of them. lanes: scratch of
  // count * (2 + k) * 8 doubles, 64-byte aligned; flags: scratch of
  // count * ceil(n / 64) words. all_used: every row is used (used is then
  // not read).
  void (*count_block)(const double* x, std::size_t ld, std::size_t count, std::size_t n,
                      std::size_t k, const std::int64_t* used, bool all_used,
                      const std::int64_t* cases, const std::int64_t* controls, const double* bw,
                      double* lanes, double* sums, std::uint32_t* missing,
                      std::size_t* n_missing, std::uint64_t* flags);
  // x_f in place: the mean on missing used rows, 0 on unused rows.
  void (*fill)(double* x, const double* used, std::size_t n, double mean);
  // For `count` columns of a block holding x_f on the used rows (anything on
  // the others): x_r = ((x_f - b_0 p_0) - b_1 p_1) - ... in place, 0 on
  // unused rows (proj: k values per column), and into stats, per column,
  // max |x_r| over the rows whose x_r is not NaN, sum c3 x_r^3 and
  // sum c4 x_r^4 (a NaN x_r makes the moments NaN: c3, c4 are finite and
  // c4 >= 0). lanes: scratch of count * 3 * 8 doubles, 64-byte aligned.
  void (*residual_block)(double* x, std::size_t ld, std::size_t count, std::size_t n,
                         std::size_t k, const std::int64_t* used, bool all_used,
                         const double* basis, const double* proj, const double* c3,
                         const double* c4, double* lanes, double* stats);
  // eta = eta0 + sum_l cols[l] b[l] (terms with b[l] = 0 skipped; stored
  // unless eta is null), then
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
