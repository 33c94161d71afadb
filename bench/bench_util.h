// Small pieces shared by the benchmark programs: page-touched aligned buffers
// and the clock of every timed sample.
#ifndef QUILLET_BENCH_BENCH_UTIL_H_
#define QUILLET_BENCH_BENCH_UTIL_H_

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

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_BENCH_UTIL_H_
