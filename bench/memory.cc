// Cache flushing and the memory-bandwidth reference.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "memory.h"

namespace quillet_bench {

void FlushFromCache(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(c) & ~std::uintptr_t{63};
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(c) + bytes;
  for (std::uintptr_t line = first; line < end; line += 64) {
    _mm_clflush(reinterpret_cast<const void*>(line));
  }
  _mm_mfence();
}

namespace {

// Sixteen independent accumulators of eight lanes: enough additions in flight
// that the adder's latency never limits a stream from memory.
__attribute__((target("avx512f"))) double StreamSumAvx512(const double* a, std::size_t count) {
  __m512d acc[16];
  for (__m512d& v : acc) v = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 128 <= count; i += 128) {
    for (int k = 0; k < 16; ++k) acc[k] = _mm512_add_pd(acc[k], _mm512_loadu_pd(a + i + 8 * k));
  }
  for (int k = 1; k < 16; ++k) acc[0] = _mm512_add_pd(acc[0], acc[k]);
  double s = _mm512_reduce_add_pd(acc[0]);
  for (; i < count; ++i) s += a[i];
  return s;
}

// The same with SSE2 (any x86-64), sixteen accumulators of two lanes.
double StreamSumSse2(const double* a, std::size_t count) {
  __m128d acc[16];
  for (__m128d& v : acc) v = _mm_setzero_pd();
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    for (int k = 0; k < 16; ++k) acc[k] = _mm_add_pd(acc[k], _mm_loadu_pd(a + i + 2 * k));
  }
  for (int k = 1; k < 16; ++k) acc[0] = _mm_add_pd(acc[0], acc[k]);
  alignas(16) double lanes[2];
  _mm_store_pd(lanes, acc[0]);
  double s = lanes[0] + lanes[1];
  for (; i < count; ++i) s += a[i];
  return s;
}

// The kernels' access pattern without their arithmetic: a column-major n x p
// matrix read a group of `group` adjacent columns at a time, one 8-double load
// per column for every 8 rows, so that `group` streams are in flight at once.
__attribute__((target("avx512f"))) double GroupSumAvx512(const double* a, std::size_t n,
                                                         std::size_t p, std::size_t group) {
  __m512d acc[16];
  for (__m512d& v : acc) v = _mm512_setzero_pd();
  for (std::size_t col = 0; col + group <= p; col += group) {
    for (std::size_t j = 0; j + 8 <= n; j += 8) {
      for (std::size_t c = 0; c < group; ++c) {
        acc[c & 15] = _mm512_add_pd(acc[c & 15], _mm512_loadu_pd(a + (col + c) * n + j));
      }
    }
  }
  for (int k = 1; k < 16; ++k) acc[0] = _mm512_add_pd(acc[0], acc[k]);
  return _mm512_reduce_add_pd(acc[0]);
}

}  // namespace

double GroupSum(const double* a, std::size_t n, std::size_t p, std::size_t group) {
  if (!__builtin_cpu_supports("avx512f")) return 0;
  return GroupSumAvx512(a, n, p, group);
}

double StreamSum(const double* a, std::size_t count, const char** how) {
  if (__builtin_cpu_supports("avx512f")) {
    if (how != nullptr) *how = "avx512, 16 accumulators";
    return StreamSumAvx512(a, count);
  }
  if (how != nullptr) *how = "sse2, 16 accumulators";
  return StreamSumSse2(a, count);
}

}  // namespace quillet_bench
