// Sums over rows in an order fixed by the row index alone.
//
// Row i goes to partial sum i mod 8 and the eight partials are added as
// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)). The order depends on
// nothing but n, so a column gets the same bits whatever block, thread or
// source it came through, and the eight independent chains let the compiler
// keep them in vector registers (without reassociating anything: the build
// has no fast-math and no FMA contraction).
#ifndef QUILLET_ENGINE_ROW_SUMS_H
#define QUILLET_ENGINE_ROW_SUMS_H

#include <cstddef>

namespace quillet::engine::detail {

constexpr std::size_t kLanes = 8;

struct Lanes {
  double s[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
  double total() const { return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])); }
};

// acc.s[i % 8] += term(i) for i = 0 .. n - 1, in increasing i per lane.
template <class Term>
inline void add_rows(Lanes& acc, std::size_t n, Term term) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) acc.s[l] += term(i + l);
  }
  for (std::size_t l = 0; i < n; ++i, ++l) acc.s[l] += term(i);
}

template <class Term>
inline double sum_rows(std::size_t n, Term term) {
  Lanes acc;
  add_rows(acc, n, term);
  return acc.total();
}

}  // namespace quillet::engine::detail

#endif
