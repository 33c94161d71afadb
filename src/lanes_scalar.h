// One-lane "vector" type: the portable baseline and the scalar fallback used by
// every target for special values. Each operation rounds exactly as the
// corresponding vector instruction does, so a kernel written over a lane type
// gives the same bits whichever lane type it is compiled with.
#ifndef QUILLET_LANES_SCALAR_H_
#define QUILLET_LANES_SCALAR_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "exp_log_tables.h"

// Everything compiled per target lives in namespace quillet::QUILLET_TARGET_NS,
// named by the including translation unit. The same inline function compiled
// under different -march flags must not be merged by the linker: the baseline
// would then run another target's instructions.
#ifndef QUILLET_TARGET_NS
#error "define QUILLET_TARGET_NS before including the per-target headers"
#endif

// x86-64 without FMA instructions (the baseline target): std::fma is the C
// library's software emulation there, correct but slow, so exp_log.h
// computes its cores with exact_fma.h instead (same bits).
#if defined(__x86_64__) && !defined(__FMA__) && !defined(QUILLET_EMULATED_FMA)
#define QUILLET_EMULATED_FMA 1
#endif

namespace quillet {
namespace QUILLET_TARGET_NS {

inline std::uint64_t BitsOfDouble(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline double DoubleFromBits(std::uint64_t u) {
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

struct ScalarLanes {
  static constexpr std::size_t kLanes = 1;
  using V = double;
  using I = std::uint64_t;

  static constexpr const char* kName = "baseline";
  static constexpr const char* kLibmName = "baseline+libm";

  static V Set(double v) { return v; }
  static V Zero() { return 0.0; }
  static V LoadU(const double* p) { return *p; }
  // Loads the first `count` (1..kLanes) elements; the remaining lanes are 0.
  static V LoadN(const double* p, std::size_t /*count*/) { return *p; }
  static void StoreU(double* p, V v) { *p = v; }
  static void StoreN(double* p, V v, std::size_t /*count*/) { *p = v; }
  static void Transpose(V* /*rows*/) {}

  static V Abs(V a) { return std::fabs(a); }
  static V Add(V a, V b) { return a + b; }
  static V Sub(V a, V b) { return a - b; }
  static V Mul(V a, V b) { return a * b; }
  static V Div(V a, V b) { return a / b; }
  // Fused: a*b + c, a*b - c and c - a*b, each rounded once.
  static V MulAdd(V a, V b, V c) { return std::fma(a, b, c); }
  static V MulSub(V a, V b, V c) { return std::fma(a, b, -c); }
  static V NegMulAdd(V a, V b, V c) { return std::fma(-a, b, c); }

  // x, with 0 in the lanes where v == value.
  static V ZeroIfEqual(V v, double value, V x) { return v == value ? 0.0 : x; }

  // Bit mask of the lanes with lo <= v <= hi (false for NaN).
  static unsigned InRange(V v, double lo, double hi) {
    return (v >= lo && v <= hi) ? 1u : 0u;
  }

  static I BitsOf(V v) { return BitsOfDouble(v); }
  static V FromBits(I u) { return DoubleFromBits(u); }
  static I SetI(std::uint64_t u) { return u; }
  static I AddI(I a, I b) { return a + b; }
  static I SubI(I a, I b) { return a - b; }
  static I AndI(I a, I b) { return a & b; }
  template <int kShift>
  static I ShlI(I a) {
    return a << kShift;
  }
  template <int kShift>
  static I ShrI(I a) {
    return a >> kShift;
  }
  // The signed integer in the top 12 bits of u, as a double (exact).
  static V Top12AsDouble(I u) {
    return static_cast<double>(static_cast<std::int64_t>(u) >> 52);
  }

  // Table reads by the low four bits of idx.
  static void LookupExp(I idx, V* tail, I* bits) {
    const std::size_t i = idx & 15u;
    *tail = tables::kExpTail[i];
    *bits = tables::kExpBits[i];
  }
  static void LookupLog(I idx, V* invc, V* logc_hi, V* logc_lo) {
    const std::size_t i = idx & 15u;
    *invc = tables::kLogInvC[i];
    *logc_hi = tables::kLogCHi[i];
    *logc_lo = tables::kLogCLo[i];
  }
};

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_LANES_SCALAR_H_
