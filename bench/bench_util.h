// Small pieces shared by the benchmark's translation units: page-touched
// aligned buffers, a cache flush, a clock and a deterministic generator.
#ifndef QUILLET_BENCH_BENCH_UTIL_H_
#define QUILLET_BENCH_BENCH_UTIL_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace quillet_bench {

// A 64-byte aligned array of doubles whose pages are all written once on
// allocation, so that no page fault or zero-page mapping lands in a timed call.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t count) { Reset(count); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : data_(o.data_), count_(o.count_) {
    o.data_ = nullptr;
    o.count_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = o.data_;
      count_ = o.count_;
      o.data_ = nullptr;
      o.count_ = 0;
    }
    return *this;
  }
  ~Buffer() { std::free(data_); }

  void Reset(std::size_t count) {
    std::free(data_);
    count_ = count;
    // Round up to whole cache lines; at least one line so that the pointer
    // is never null even for empty arrays.
    const std::size_t bytes = ((count * sizeof(double) + 63) / 64 + 1) * 64;
    data_ = static_cast<double*>(std::aligned_alloc(64, bytes));
    if (data_ == nullptr) throw std::bad_alloc();
    std::memset(data_, 0, bytes);  // touches every page
  }

  double* data() { return data_; }
  const double* data() const { return data_; }
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return count_ * sizeof(double); }
  double& operator[](std::size_t i) { return data_[i]; }
  double operator[](std::size_t i) const { return data_[i]; }

 private:
  double* data_ = nullptr;
  std::size_t count_ = 0;
};

// Writes every cache line of [p, p + bytes) back and evicts it from every
// level of the hierarchy, so that the next read comes from memory whatever
// the size or replacement policy of the caches.
void FlushFromCache(const void* p, std::size_t bytes);

// The clock of every timed sample. The default is this thread's CPU time: the
// machine is shared, and time spent descheduled while another process runs
// on the same CPU is not time spent in the code being measured.
inline clockid_t& TimingClock() {
  static clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
  return clock;
}

inline std::uint64_t NowNs() {
  timespec ts;
  clock_gettime(TimingClock(), &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// xoshiro256** seeded through splitmix64: fast and the same on every machine,
// so every run times exactly the same data.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (std::uint64_t& s : s_) {
      seed += 0x9e3779b97f4a7c15u;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
      s = z ^ (z >> 31);
    }
  }
  std::uint64_t Next() {
    const std::uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1p-53; }
  // Standard normal by the polar method, one value of each pair kept.
  double Gauss() {
    if (have_spare_) {
      have_spare_ = false;
      return spare_;
    }
    double u, v, s;
    do {
      u = 2 * Uniform() - 1;
      v = 2 * Uniform() - 1;
      s = u * u + v * v;
    } while (s >= 1 || s == 0);
    const double f = std::sqrt(-2 * std::log(s) / s);
    spare_ = v * f;
    have_spare_ = true;
    return u * f;
  }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
  double spare_ = 0;
  bool have_spare_ = false;
};

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_BENCH_UTIL_H_
