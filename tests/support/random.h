// The project's deterministic generators, written once for the tests, the
// fuzzers and the benchmark: a seed names the same values with any compiler
// and standard library, so a failure or a timing can be reproduced from it.
// Free of gtest.
#ifndef QUILLET_TESTS_RANDOM_H_
#define QUILLET_TESTS_RANDOM_H_

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quillet_test {

// One step of splitmix64: advances the state by the golden-ratio increment
// and returns the mixed new state. Every state gives a well-mixed output, so
// it also serves to seed other generators and to hash an index into a value.
inline std::uint64_t SplitMix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// splitmix64's output for the state `key`: a value that depends on the index
// alone, for data that must be the same whatever order it is generated in.
inline std::uint64_t HashIndex(std::uint64_t key) { return SplitMix64(key); }

// xoshiro256** with its state seeded by splitmix64: fast, with a long period,
// and the same stream on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (std::uint64_t& s : s_) s = SplitMix64(seed);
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

  // Uniform in [0, 1), on the 2^53 multiples of 2^-53.
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1p-53; }
  // Uniform in [lo, hi).
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  // Uniform in [0, k) for k > 0 (the modulo bias is below 2^-40 for the small
  // k the tests use).
  std::size_t Below(std::size_t k) { return static_cast<std::size_t>(Next() % k); }
  bool Chance(double probability) { return Uniform() < probability; }
  double Sign() { return Chance(0.5) ? -1.0 : 1.0; }
  template <class T, std::size_t kSize>
  T Pick(const T (&choices)[kSize]) {
    return choices[Below(kSize)];
  }

  // Standard normal by the polar method; each pair's second value is kept for
  // the next call.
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

}  // namespace quillet_test

#endif  // QUILLET_TESTS_RANDOM_H_
