// Our deviance phase for one static target: the kernels' own deviance terms
// (our exp and log cores, several vectors side by side and the scalar path
// for special values), inside the loop shared with the Highway
// peer, so that the two differ in exp and log alone.
//
// This reaches into the kernels' internal header (not kernels.h), which other
// changes may reshape, so CMake builds it only when a probe compile succeeds;
// otherwise the benchmark reports the rows as unavailable.
//
// The including translation unit defines QUILLET_TARGET_NS, includes its lane
// header and column_kernels_impl.h, and names QUILLET_BENCH_LANES and
// QUILLET_BENCH_OURS_NAME.
#include <cstddef>

#include <hwy/highway.h>

#include "phase4.h"

namespace quillet_bench {
namespace HWY_NAMESPACE {

#include "phase4_skeleton-inl.h"

namespace {

using OurLanes = quillet::QUILLET_TARGET_NS::QUILLET_BENCH_LANES;
using OurKernels = quillet::QUILLET_TARGET_NS::ColumnKernels<OurLanes>;
static_assert(OurLanes::kLanes == kLanes, "lane counts of the kernels and Highway differ");

struct OursPolicy {
  template <std::size_t kVecs>
  static void Terms(const V* t, const V* a, const V* w, unsigned valid, V* term) {
    typename OurLanes::V raw_t[kVecs], raw_a[kVecs], raw_w[kVecs], raw_term[kVecs];
    for (std::size_t k = 0; k < kVecs; ++k) {
      raw_t[k] = t[k].raw;
      raw_a[k] = a[k].raw;
      raw_w[k] = w[k].raw;
    }
    OurKernels::template DevianceTerms<kVecs>(raw_t, raw_a, raw_w, valid, raw_term);
    for (std::size_t k = 0; k < kVecs; ++k) term[k].raw = raw_term[k];
  }
};

}  // namespace
}  // namespace HWY_NAMESPACE

void QUILLET_BENCH_OURS_NAME(const double* x, std::size_t n, std::size_t p, const double* coef,
                             const double* y, const double* eta, const double* w, double* dev) {
  HWY_NAMESPACE::DeviancePhase<HWY_NAMESPACE::OursPolicy>(x, n, p, coef, y, eta, w, dev);
}

}  // namespace quillet_bench
