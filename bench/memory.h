// The memory side of the benchmarks: evicting arrays from the caches before a
// cold call, and the bandwidth reference that pre_sum out of cache is held to.
#ifndef QUILLET_BENCH_MEMORY_H_
#define QUILLET_BENCH_MEMORY_H_

#include <cstddef>

namespace quillet_bench {

// Writes every cache line of [p, p + bytes) back and evicts it from every
// level of the hierarchy, so that the next read comes from memory whatever
// the size or replacement policy of the caches.
void FlushFromCache(const void* p, std::size_t bytes);

// Sum of an array with many independent vector accumulators: one linear
// stream at the speed of memory. `how` receives a description of the code
// path.
double StreamSum(const double* a, std::size_t count, const char** how);

// The same data read as a column-major n x p matrix a group of `group`
// adjacent columns at a time, 8 rows of each column per step: the kernels'
// access pattern without their arithmetic. AVX-512 only; returns 0 without it.
double GroupSum(const double* a, std::size_t n, std::size_t p, std::size_t group);

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_MEMORY_H_
