// exp and log1p for the refits' per-row loops, written without branches or
// calls so that the compiler vectorises the loops they sit in.
#ifndef QUILLET_ENGINE_LOGISTIC_H
#define QUILLET_ENGINE_LOGISTIC_H

#include <cstdint>
#include <cstring>

namespace quillet::engine::detail {

// exp(t) for t <= 0, within about 1 ulp; arguments below -708 give exp(-708)
// (about 3e-308), which changes nothing the refits compute: 1 + e is 1 and
// log1p(e) is below any deviance's last bit. NaN gives NaN.
inline double exp_nonpositive(double t) {
  t = t < -708.0 ? -708.0 : t;
  // k = round(t / ln 2) through the 1.5 * 2^52 shifter: the sum's low bits
  // hold k in two's complement, so k needs no conversion instruction.
  const double shifter = 0x1.8p52;
  const double kd = t * 0x1.71547652b82fep0 + shifter;
  const double k = kd - shifter;
  // ln 2 split so that k * ln2_hi is exact for |k| < 2^11.
  const double r = (t - k * 0x1.62e42fee00000p-1) - k * 0x1.a39ef35793c76p-33;
  // Taylor polynomial of exp on |r| <= ln(2) / 2: the first omitted term is
  // below 5e-18, far under half an ulp.
  double p = 1.0 / 6227020800.0;  // 1/13!
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  std::int64_t kbits, sbits;
  std::memcpy(&kbits, &kd, sizeof kd);
  std::memcpy(&sbits, &shifter, sizeof shifter);
  const std::int64_t scale_bits = (kbits - sbits + 1023) << 52;
  double scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  return p * scale;
}

// log(1 + e) for e in [0, 1], within a few ulp: 2 atanh(s) with
// s = e / (2 + e) <= 1/3, whose series in s^2 <= 1/9 is summed to the term
// that falls below 2^-56 of the first.
inline double log1p_unit(double e) {
  const double s = e / (2.0 + e);
  const double s2 = s * s;
  double p = 1.0 / 35.0;
  p = p * s2 + 1.0 / 33.0;
  p = p * s2 + 1.0 / 31.0;
  p = p * s2 + 1.0 / 29.0;
  p = p * s2 + 1.0 / 27.0;
  p = p * s2 + 1.0 / 25.0;
  p = p * s2 + 1.0 / 23.0;
  p = p * s2 + 1.0 / 21.0;
  p = p * s2 + 1.0 / 19.0;
  p = p * s2 + 1.0 / 17.0;
  p = p * s2 + 1.0 / 15.0;
  p = p * s2 + 1.0 / 13.0;
  p = p * s2 + 1.0 / 11.0;
  p = p * s2 + 1.0 / 9.0;
  p = p * s2 + 1.0 / 7.0;
  p = p * s2 + 1.0 / 5.0;
  p = p * s2 + 1.0 / 3.0;
  return (2.0 * s) + (2.0 * s) * (s2 * p);
}

}  // namespace quillet::engine::detail

#endif
