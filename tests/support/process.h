// What the process-level tests share: scratch directories, a private copy of
// the built image to load and unload, and the floating-point control state.
#ifndef QUILLET_TESTS_PROCESS_H_
#define QUILLET_TESTS_PROCESS_H_

#include <dlfcn.h>
#include <stdlib.h>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "problem.h"

namespace quillet_test {

// A new empty directory under the system's temporary directory.
inline std::string TempDir(const char* tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / tag).string() + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A private copy of the image: glibc then maps it as a separate object, so
// that its load and unload really happen in the test, although the program
// already has the original loaded.
struct ImageCopy {
  ImageCopy() : dir(TempDir("quillet-image")), path(dir + "/libQuillet-copy.so") {
    std::filesystem::copy_file(QUILLET_LIBRARY_PATH, path);
  }
  ~ImageCopy() { std::filesystem::remove_all(dir); }
  std::string dir, path;
};

// The two functions of a loaded image, found with dlsym; either may be null.
struct ImageFunctions {
  explicit ImageFunctions(void* handle)
      : pre_sum(reinterpret_cast<PreSumFn>(dlsym(handle, "pre_sum"))),
        calc_dev_binary(reinterpret_cast<CalcDevBinaryFn>(dlsym(handle, "calc_dev_binary"))) {}
  bool Found() const { return pre_sum != nullptr && calc_dev_binary != nullptr; }
  // Whether these are not the linked functions: the copy was loaded as an
  // object of its own.
  bool Separate() const { return pre_sum != &::pre_sum; }
  void Call(const Problem& pr, Outputs& out) const {
    CallFunctions(pre_sum, calc_dev_binary, pr, out);
  }

  PreSumFn pre_sum;
  CalcDevBinaryFn calc_dev_binary;
};

#if defined(__x86_64__)
// The floating-point control state: MXCSR without its six exception flags,
// and the x87 control word.
struct FpControl {
  unsigned mxcsr;
  unsigned short x87;
  bool operator==(const FpControl& o) const { return mxcsr == o.mxcsr && x87 == o.x87; }
};

inline FpControl ReadFpControl() {
  FpControl c;
  c.mxcsr = _mm_getcsr() & ~0x3Fu;
  __asm__ __volatile__("fnstcw %0" : "=m"(c.x87));
  return c;
}

inline ::testing::AssertionResult SameControl(const FpControl& before, const FpControl& after) {
  if (before == after) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << std::hex << "MXCSR control " << before.mxcsr << " -> " << after.mxcsr
         << ", x87 control word " << before.x87 << " -> " << after.x87;
}

// The control bits that flush subnormals: MXCSR's FTZ (bit 15) and DAZ (bit 6).
constexpr unsigned kFlushSubnormalsBits = 0x8040u;
inline unsigned ReadControlBits() { return _mm_getcsr(); }
inline void WriteControlBits(unsigned v) { _mm_setcsr(v); }
#elif defined(__aarch64__)
// The floating-point control state: FPCR (rounding, flush-to-zero, default
// NaN; its exception flags live in FPSR).
struct FpControl {
  std::uint64_t fpcr;
  bool operator==(const FpControl& o) const { return fpcr == o.fpcr; }
};

inline std::uint64_t ReadControlBits() {
  std::uint64_t v;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
  return v;
}
inline void WriteControlBits(std::uint64_t v) { __asm__ __volatile__("msr fpcr, %0" : : "r"(v)); }
inline FpControl ReadFpControl() { return {ReadControlBits()}; }

inline ::testing::AssertionResult SameControl(const FpControl& before, const FpControl& after) {
  if (before == after) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << std::hex << "FPCR " << before.fpcr << " -> " << after.fpcr;
}

// The control bit that flushes subnormals: FPCR.FZ (bit 24).
constexpr std::uint64_t kFlushSubnormalsBits = std::uint64_t{1} << 24;
#endif

}  // namespace quillet_test

#endif  // QUILLET_TESTS_PROCESS_H_
