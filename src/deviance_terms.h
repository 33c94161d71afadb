// How the deviance kernel forms its terms: the policies ColumnKernels takes
// as its second template parameter. Include after the lane type's header.
//
// A terms policy P for a lane type L provides
//
//   template <std::size_t kVecs>
//   static void Form(const V* t, const V* a, const V* w, unsigned valid, V* term);
//
// which sets, element by element, term[k] = (log(|a[k] - m|) * -2) * w[k]
// with m = 1 / (exp(t[k]) + 1). a is 0 for an event and 1 otherwise, so that
// q = |a - m| is m for an event and 1 - m otherwise, exactly (m lies in
// [0, 1]; 0 - m is exact and 1 - m rounds once), without a branch or an fma.
// Lanes outside the bit mask `valid` are never stored or summed, so their
// terms may be anything. The kVecs vectors are independent: a policy forms
// them side by side, so that the long exp -> divide -> log chain of one does
// not stall the pipeline.
//
// The library builds every target twice (kernels.h): with OwnTerms (its own
// exp and log, the default) and, as the libm variant, with LibmTerms.
#ifndef QUILLET_DEVIANCE_TERMS_H_
#define QUILLET_DEVIANCE_TERMS_H_

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "exp_log.h"
#include "kernels.h"

namespace quillet {
namespace QUILLET_TARGET_NS {

// The library's own exp and log: the vector cores wherever they are valid,
// and the scalar functions, which handle every special value, for the rare
// lanes where they are not. Both give the same bits where both apply, so a
// term's bits do not depend on the lane count or on its neighbours.
template <class L>
struct OwnTerms {
  using V = typename L::V;
  static constexpr std::size_t kN = L::kLanes;
  // The vector path needs no special case for t in [-36, 708]: exp(t) stays
  // normal and finite and 1 - m at least 2^-52. The range test also rejects
  // NaN.
  static constexpr double kFastTMin = -36.0;
  static constexpr double kFastTMax = kExpCoreMax;

  // One term with the scalar exp and log. For t in the fast range it gives
  // the same bits as the vector path.
  static double ScalarTerm(double t, double a, double w) {
    const double e = Exp(t);
    const double m = 1.0 / (e + 1.0);
    const double q = std::fabs(a - m);
    return (Log(q) * -2.0) * w;
  }

  // Replaces the terms of the lanes in `redo` with their scalar values.
  static V RedoLanes(V term, V t, unsigned redo, V a, V w) {
    alignas(64) double tv[kN], av[kN], wv[kN], out[kN];
    L::StoreU(tv, t);
    L::StoreU(av, a);
    L::StoreU(wv, w);
    L::StoreU(out, term);
    for (std::size_t c = 0; c < kN; ++c) {
      if (redo & (1u << c)) out[c] = ScalarTerm(tv[c], av[c], wv[c]);
    }
    return L::LoadU(out);
  }

  template <std::size_t kVecs>
  static void Form(const V* t, const V* a, const V* w, unsigned valid, V* term) {
    const V one = L::Set(1.0);
    V q[kVecs];
    for (std::size_t k = 0; k < kVecs; ++k) {
      q[k] = L::Abs(L::Sub(a[k], L::Div(one, L::Add(ExpCore<L>(t[k]), one))));
    }
    for (std::size_t k = 0; k < kVecs; ++k) {
      term[k] = L::Mul(L::Mul(LogCore<L>(q[k]), L::Set(-2.0)), w[k]);
    }
    // Special values (NaN, infinities, exp overflow, log(0), subnormals) are
    // rare: one test per vector sends just the affected lanes to the scalar
    // functions.
    for (std::size_t k = 0; k < kVecs; ++k) {
      const unsigned redo = valid & ~L::InRange(t[k], kFastTMin, kFastTMax);
      if (__builtin_expect(redo != 0, 0)) term[k] = RedoLanes(term[k], t[k], redo, a[k], w[k]);
    }
  }
};

// The C library's exp and log, one lane at a time; the rest stays vectorised,
// and every term has the bits of the plain scalar loop.
template <class L>
struct LibmTerms {
  using V = typename L::V;
  static constexpr std::size_t kN = L::kLanes;

  template <std::size_t kVecs>
  static void Form(const V* t, const V* a, const V* w, unsigned valid, V* term) {
    const V one = L::Set(1.0);
    for (std::size_t k = 0; k < kVecs; ++k) {
      alignas(64) double buf[kN];
      L::StoreU(buf, t[k]);
      for (std::size_t c = 0; c < kN; ++c) {
        if (valid & (1u << c)) buf[c] = std::exp(buf[c]);
      }
      const V m = L::Div(one, L::Add(L::LoadU(buf), one));
      L::StoreU(buf, L::Abs(L::Sub(a[k], m)));
      for (std::size_t c = 0; c < kN; ++c) {
        if (valid & (1u << c)) buf[c] = std::log(buf[c]);
      }
      term[k] = L::Mul(L::Mul(L::LoadU(buf), L::Set(-2.0)), w[k]);
    }
  }
};

// The policy of each exp/log variant (kernels.h).
template <class L, ExpLog kExpLog>
using TermsOf = std::conditional_t<kExpLog == ExpLog::kLibm, LibmTerms<L>, OwnTerms<L>>;

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_DEVIANCE_TERMS_H_
