// The deviance phase on its own, given coef, in several implementations that
// share the kernels' layout (lanes across columns, each column loaded
// contiguously and transposed in registers) so that they differ only in how
// they evaluate exp and log:
//
//   ours       the kernels' own per-block deviance code: our exp/log cores,
//              with their scalar path for special values
//   highway    Highway's Exp and Log in the same structure, guarded so that
//              special values come out as the C library gives them
//
// Each is compiled for one fixed target in its own translation unit.
#ifndef QUILLET_BENCH_PHASE4_H_
#define QUILLET_BENCH_PHASE4_H_

#include <cstddef>

namespace quillet_bench {

// dev[i] = sum over j of (log(q) * -2) * w[j] for i in [0, p), with
// t = -((x[i*n + j] * coef[i]) + eta[j]), m = 1 / (exp(t) + 1) and q = m for
// y[j] == 1, else 1 - m.
using Phase4Fn = void (*)(const double* x, std::size_t n, std::size_t p, const double* coef,
                          const double* y, const double* eta, const double* w, double* dev);

// The straightforward scalar loop with the C library's exp and log (phase 4 of
// the reference), compiled for the baseline.
void Phase4Loop(const double* x, std::size_t n, std::size_t p, const double* coef,
                const double* y, const double* eta, const double* w, double* dev);

#define QUILLET_BENCH_DECLARE_PHASE4(name)                                                 \
  void name(const double* x, std::size_t n, std::size_t p, const double* coef,            \
            const double* y, const double* eta, const double* w, double* dev)

QUILLET_BENCH_DECLARE_PHASE4(Phase4HighwayAvx512);
QUILLET_BENCH_DECLARE_PHASE4(Phase4HighwayAvx2);
// Checks the Highway peer's terms on special and boundary values of t against
// the C library; returns the number of mismatches and describes the first in
// `what`. `raw` receives Highway's unguarded results on special values. Both
// buffers hold at least 160 bytes.
int HighwaySpecialValueMismatchesAvx512(char* what, char* raw);
int HighwaySpecialValueMismatchesAvx2(char* what, char* raw);

#ifdef QUILLET_BENCH_HAVE_OURS_PHASE4
QUILLET_BENCH_DECLARE_PHASE4(Phase4OursAvx512);
QUILLET_BENCH_DECLARE_PHASE4(Phase4OursAvx2);
#endif

// Sum of an array with many independent vector accumulators: the memory
// bandwidth reference. `how` receives a description of the code path.
double StreamSum(const double* a, std::size_t count, const char** how);
// The same data read as a column-major n x p matrix in panels of `panel`
// columns, 8 rows at a time (the kernels' sums' access pattern). AVX-512 only;
// returns 0 without it.
double PanelSum(const double* a, std::size_t n, std::size_t p, std::size_t panel);

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_PHASE4_H_
