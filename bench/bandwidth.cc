/*
 * Times plain sums over one large array to give out-of-cache results a floor to be read against. A
 * single linear stream comes first, and its best time per double becomes the reference for the
 * grouped column reads that follow. Both parts use the same array, flush it before each timed
 * pass, keep the fastest repetition, and both print their result and append it to the caller's
 * rows.
 */
#include "bandwidth.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "bench_util.h"
#include "memory.h"

namespace quillet_bench {

void Bandwidth(const Options& o, std::vector<Row>* rows) {
  constexpr std::size_t kCount = 20u * 1000u * 1000u;  // 160 MB
  Buffer a(kCount);
  for (std::size_t i = 0; i < kCount; ++i) a[i] = static_cast<double>(i & 1023);
  const char* how = "";
  // This call is untimed. The volatile sink forces each sum to be stored, so the compiler cannot
  // drop a call whose result nobody reads.
  volatile double sink = StreamSum(a.data(), kCount, &how);
  double best = std::numeric_limits<double>::infinity();
  for (int rep = 0; rep < std::max(3, o.reps); ++rep) {
    FlushFromCache(a.data(), a.bytes());
    const std::uint64_t t0 = NowNs();
    sink = StreamSum(a.data(), kCount, &how);
    best = std::min(best, static_cast<double>(NowNs() - t0));
  }
  // A best time of 10,000,000 ns over 20,000,000 doubles gives 0.5 ns each; 8 bytes in 0.5 ns is
  // 16 GB/s, since bytes per ns equal GB/s.
  const double per = best / kCount;
  std::printf(
      "\nmemory bandwidth reference: sum of %zu doubles (%.0f MB) from memory, %s:\n"
      "  %.3f ns per double (%.1f GB/s): the floor for pre_sum out of cache\n",
      kCount, kCount * 8 / 1e6, how, per, 8.0 / per);
  rows->push_back({"BW", "stream sum", "memory", "1 stream", best, per, 1.0, ""});
  // Without AVX-512F only the stream row is reported.
  if (!__builtin_cpu_supports("avx512f")) return;
  // The same bytes in the kernels' order: how much of the distance between
  // pre_sum and the floor is the access pattern itself.
  std::printf(
      "  the same bytes as a 10000 x 2000 column-major matrix (gauss_10000x2000's shape), read a\n"
      "  group of adjacent columns at a time, 8 rows of each column per step (the kernels'\n"
      "  pattern, no arithmetic):\n");
  for (std::size_t group : {4, 8, 16, 32}) {
    double best_group = std::numeric_limits<double>::infinity();
    for (int rep = 0; rep < std::max(3, o.reps); ++rep) {
      FlushFromCache(a.data(), a.bytes());
      const std::uint64_t t0 = NowNs();
      sink = GroupSum(a.data(), 10000, 2000, group);
      best_group = std::min(best_group, static_cast<double>(NowNs() - t0));
    }
    const double per_group = best_group / kCount;
    std::printf("    %2zu columns at a time: %.3f ns per double (%.1f GB/s)\n", group, per_group,
                8.0 / per_group);
    // The ratio is the share of the stream's speed that is reached: 0.5 ns against 0.625 ns gives
    // 0.8.
    rows->push_back({"BW", "group sum", "memory", std::to_string(group) + " streams", best_group,
                     per_group, per / per_group, ""});
  }
  (void)sink;
}

}  // namespace quillet_bench
