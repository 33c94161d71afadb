// The column kernels, written once over a lane type L (lanes_*.h) and
// compiled once per target. Include after the lane type's header.
//
// Lanes run across columns: lane c of a vector holds column c of a group of
// L::kLanes adjacent columns, and every running sum walks its column's rows in
// increasing order. Each column's arithmetic is therefore exactly the scalar
// arithmetic of the formulas, in their order, whatever the lane count. A block
// of kLanes rows of kLanes columns is read with one contiguous load per column
// and transposed in registers (hardware gathers were 2-3x slower).
//
// Nothing is read or written outside the arrays: partial blocks at the end of
// a column or of the column range use masked loads and stores.
#ifndef QUILLET_COLUMN_KERNELS_IMPL_H_
#define QUILLET_COLUMN_KERNELS_IMPL_H_

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "exp_log.h"

namespace quillet {
namespace QUILLET_TARGET_NS {

template <class L>
struct ColumnKernels {
  using V = typename L::V;
  static constexpr std::size_t kN = L::kLanes;
  // Column groups summed side by side, so that the additions of one group
  // hide the latency of another's.
  static constexpr std::size_t kSumGroups = 4;
  // The deviance phase is fast only where exp and log need no special case:
  // t in [-36, 708] keeps exp(t) normal and finite and 1 - m at least 2^-52,
  // and also rejects NaN.
  static constexpr double kFastTMin = -36.0;
  static constexpr double kFastTMax = kExpCoreMax;

  // Rows [j, j + rows) of columns [col, col + cols), transposed: blk[r] holds
  // row j + r of each column; lanes past `cols` hold 0.
  static void LoadBlock(const double* x, std::size_t n, std::size_t col, std::size_t cols,
                        std::size_t j, std::size_t rows, V* blk) {
    for (std::size_t c = 0; c < kN; ++c) {
      if (c >= cols) {
        blk[c] = L::Zero();
      } else {
        const double* src = x + (col + c) * n + j;
        blk[c] = rows == kN ? L::LoadU(src) : L::LoadN(src, rows);
      }
    }
    L::Transpose(blk);
  }

  // ---------------------------------------------------------------- sums

  // Adds rows [j, j + rows) of a block to the running sums of one group.
  // With kScore it also adds v * resid_w[j] to `score` (the score sum of the
  // one-step coefficient), reading the block once for both sums.
  template <bool kScore>
  static void AddBlockTerms(const V* blk, std::size_t rows, const double* var_w,
                            const double* w, const double* resid_w, V* info, V* score) {
    for (std::size_t r = 0; r < rows; ++r) {
      const V v = blk[r];
      *info = L::Add(*info, L::Mul(L::Mul(L::Mul(v, v), L::Set(w[r])), L::Set(var_w[r])));
      if (kScore) *score = L::Add(*score, L::Mul(v, L::Set(resid_w[r])));
    }
  }

  // info (and score) sums of kGroups groups of kN columns starting at col;
  // `cols` (1 .. kGroups*kN) of them are real.
  template <std::size_t kGroups, bool kScore>
  static void SumPanel(const double* x, std::size_t n, std::size_t col, std::size_t cols,
                       const double* var_w, const double* w, const double* resid_w, V* info,
                       V* score) {
    for (std::size_t g = 0; g < kGroups; ++g) info[g] = score[g] = L::Zero();
    std::size_t j = 0;
    for (; j + kN <= n; j += kN) {
      for (std::size_t g = 0; g < kGroups; ++g) {
        V blk[kN];
        LoadBlock(x, n, col + g * kN, cols - std::min(cols, g * kN), j, kN, blk);
        AddBlockTerms<kScore>(blk, kN, var_w + j, w + j, resid_w + j, &info[g], &score[g]);
      }
    }
    if (j < n) {
      for (std::size_t g = 0; g < kGroups; ++g) {
        V blk[kN];
        LoadBlock(x, n, col + g * kN, cols - std::min(cols, g * kN), j, n - j, blk);
        AddBlockTerms<kScore>(blk, n - j, var_w + j, w + j, resid_w + j, &info[g], &score[g]);
      }
    }
  }

  static void PreSum(const double* x, std::size_t n, std::size_t p, const double* var_w,
                     const double* w, double* sums) {
    constexpr std::size_t kPanel = kSumGroups * kN;
    std::size_t i = 0;
    for (; i + kPanel <= p; i += kPanel) {
      V info[kSumGroups], unused[kSumGroups];
      SumPanel<kSumGroups, false>(x, n, i, kPanel, var_w, w, nullptr, info, unused);
      for (std::size_t g = 0; g < kSumGroups; ++g) L::StoreU(sums + i + g * kN, info[g]);
    }
    for (; i < p; i += kN) {
      const std::size_t cols = std::min(kN, p - i);
      V info[1], unused[1];
      SumPanel<1, false>(x, n, i, cols, var_w, w, nullptr, info, unused);
      L::StoreN(sums + i, info[0], cols);
    }
  }

  // ---------------------------------------------------------------- deviance

  // One deviance term, (log(q) * -2) * w, with the scalar exp and log that
  // handle every special value. For t in the fast range it gives the same
  // bits as the vector path.
  static double ScalarTerm(double t, double a, double b, double w) {
    const double e = Exp(t);
    const double m = 1.0 / (e + 1.0);
    const double q = std::fma(b, m, a);
    return (Log(q) * -2.0) * w;
  }

  // Replaces the terms of the lanes in `redo` with their scalar values.
  static V RedoLanes(V term, V t, unsigned redo, double a, double b, double w) {
    alignas(64) double tv[kN];
    alignas(64) double out[kN];
    L::StoreU(tv, t);
    L::StoreU(out, term);
    for (std::size_t c = 0; c < kN; ++c) {
      if (redo & (1u << c)) out[c] = ScalarTerm(tv[c], a, b, w);
    }
    return L::LoadU(out);
  }

  // Adds the deviance terms of rows [j, j + rows) of one group to dev.
  // neg_coef holds -coef (0 in lanes past the real columns, which `valid`
  // marks).
  static void AddDevianceBlock(const V* blk, std::size_t rows, V neg_coef, unsigned valid,
                               const double* y, const double* eta, const double* w, V* dev) {
    const V one = L::Set(1.0);
    for (std::size_t r = 0; r < rows; ++r) {
      // -((v * coef) + eta) = (v * -coef) - eta: equal but for the sign of a
      // zero, which exp does not see.
      const V t = L::Sub(L::Mul(blk[r], neg_coef), L::Set(eta[r]));
      // q = m for an event, 1 - m otherwise, both exact as fma(b, m, a).
      const bool event = y[r] == 1.0;
      const double a = event ? 0.0 : 1.0;
      const double b = event ? 1.0 : -1.0;
      V term;
#ifdef QUILLET_LIBM
      // The C library's exp and log, one lane at a time; the rest stays
      // vectorised and every bit matches the plain scalar loop.
      alignas(64) double buf[kN];
      L::StoreU(buf, t);
      for (std::size_t c = 0; c < kN; ++c) buf[c] = std::exp(buf[c]);
      const V m = L::Div(one, L::Add(L::LoadU(buf), one));
      L::StoreU(buf, L::MulAdd(L::Set(b), m, L::Set(a)));
      for (std::size_t c = 0; c < kN; ++c) buf[c] = std::log(buf[c]);
      term = L::Mul(L::Mul(L::LoadU(buf), L::Set(-2.0)), L::Set(w[r]));
      (void)valid;
#else
      const V e = ExpCore<L>(t);
      const V m = L::Div(one, L::Add(e, one));
      const V q = L::MulAdd(L::Set(b), m, L::Set(a));
      term = L::Mul(L::Mul(LogCore<L>(q), L::Set(-2.0)), L::Set(w[r]));
      // Special values (NaN, infinities, exp overflow, log(0), subnormals)
      // are rare: one test per row sends just the affected lanes to the
      // scalar functions.
      const unsigned redo = valid & ~L::InRange(t, kFastTMin, kFastTMax);
      if (__builtin_expect(redo != 0, 0)) term = RedoLanes(term, t, redo, a, b, w[r]);
#endif
      *dev = L::Add(*dev, term);
    }
  }

  static V DevianceGroup(const double* x, std::size_t n, std::size_t col, std::size_t cols,
                         V neg_coef, const double* y, const double* eta, const double* w) {
    const unsigned valid = (1u << cols) - 1u;
    V dev = L::Zero();
    std::size_t j = 0;
    for (; j + kN <= n; j += kN) {
      V blk[kN];
      LoadBlock(x, n, col, cols, j, kN, blk);
      AddDevianceBlock(blk, kN, neg_coef, valid, y + j, eta + j, w + j, &dev);
    }
    if (j < n) {
      V blk[kN];
      LoadBlock(x, n, col, cols, j, n - j, blk);
      AddDevianceBlock(blk, n - j, neg_coef, valid, y + j, eta + j, w + j, &dev);
    }
    return dev;
  }

  // info, coef and dev for kGroups groups of columns starting at col.
  template <std::size_t kGroups>
  static void CandidatePanel(const double* x, std::size_t n, std::size_t col, std::size_t cols,
                             const double* y, const double* eta, const double* var_w,
                             const double* w, const double* resid_w, const double* penalty,
                             double* info, double* coef, double* dev) {
    V info_v[kGroups], score_v[kGroups];
    SumPanel<kGroups, true>(x, n, col, cols, var_w, w, resid_w, info_v, score_v);
    for (std::size_t g = 0; g < kGroups && g * kN < cols; ++g) {
      const std::size_t c0 = col + g * kN;
      const std::size_t gc = std::min(kN, cols - g * kN);
      // The reciprocal first, then the product: s is never divided.
      const V r = L::Div(L::Set(1.0), L::Add(info_v[g], L::LoadN(penalty + c0, gc)));
      const V coef_v = L::Mul(score_v[g], r);
      L::StoreN(info + c0, info_v[g], gc);
      L::StoreN(coef + c0, coef_v, gc);
      // Reload so that lanes past the real columns hold 0, not NaN.
      const V neg_coef = L::Sub(L::Zero(), L::LoadN(coef + c0, gc));
      L::StoreN(dev + c0, DevianceGroup(x, n, c0, gc, neg_coef, y, eta, w), gc);
    }
  }

  static void CalcDevBinary(const double* x, std::size_t n, std::size_t p, const double* y,
                            const double* mu, const double* eta, const double* var_w,
                            const double* w, double* resid_w, const double* penalty, double* info,
                            double* coef, double* dev) {
    // Weighted residuals first: every column's score sum reads them, and the
    // sums are formed in the same pass as the information.
    std::size_t j = 0;
    for (; j + kN <= n; j += kN) {
      L::StoreU(resid_w + j,
                L::Mul(L::Sub(L::LoadU(y + j), L::LoadU(mu + j)), L::LoadU(w + j)));
    }
    if (j < n) {
      const std::size_t rows = n - j;
      L::StoreN(resid_w + j,
                L::Mul(L::Sub(L::LoadN(y + j, rows), L::LoadN(mu + j, rows)),
                       L::LoadN(w + j, rows)),
                rows);
    }
    constexpr std::size_t kPanel = kSumGroups * kN;
    std::size_t i = 0;
    for (; i + kPanel <= p; i += kPanel) {
      CandidatePanel<kSumGroups>(x, n, i, kPanel, y, eta, var_w, w, resid_w, penalty, info, coef,
                                 dev);
    }
    for (; i < p; i += kN) {
      CandidatePanel<1>(x, n, i, std::min(kN, p - i), y, eta, var_w, w, resid_w, penalty, info,
                        coef, dev);
    }
  }
};

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_COLUMN_KERNELS_IMPL_H_
