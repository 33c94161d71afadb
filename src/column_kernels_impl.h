// The column kernels, written once over a lane type L (lanes_*.h) and
// compiled once per target. Include after the lane type's header.
//
// Sums run with lanes across columns: lane c of a running sum holds column c
// of a group of L::kLanes adjacent columns, and walks that column's rows in
// increasing order. Each column's arithmetic is therefore exactly the scalar
// arithmetic of the formulas, in their order, whatever the lane count. A block
// of kLanes rows of kLanes columns is read with one contiguous load per column
// and transposed in registers, rather than gathered row by row (a gather of a
// row touches kLanes cache lines). Per-element terms that need no order (the
// deviance terms, pre_sum's products) may be formed before the transpose,
// with lanes along a column's rows.
//
// Nothing is read or written outside the arrays: partial blocks at the end of
// a column or of the column range use masked loads and stores.
//
// How the deviance terms are formed (exp, divide, log) is the policy Terms
// (deviance_terms.h); by default the one of the variant being compiled.
#ifndef QUILLET_COLUMN_KERNELS_IMPL_H_
#define QUILLET_COLUMN_KERNELS_IMPL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "deviance_terms.h"

namespace quillet {
namespace QUILLET_TARGET_NS {

template <class L, class Terms = VariantTerms<L>>
struct ColumnKernels {
  using V = typename L::V;
  static constexpr std::size_t kN = L::kLanes;
  // Deviance vectors whose terms are formed side by side. The
  // exp -> divide -> log chain of one vector is over a hundred cycles long,
  // so the more in flight the better, until the registers or the execution
  // units run out: six is where more stops helping on both vector targets.
  // One lane keeps one: the baseline is not built for speed.
  static constexpr std::size_t kInFlight = kN == 1 ? 1 : 6;
  // The deviance's last row block (see DeviancePass) puts a group's columns
  // in flight four at a time, then the rest together: a group of eight then
  // runs as two even batches, where batches of six would leave its last
  // columns one at a time with their chains exposed.
  static constexpr std::size_t kColsInFlight = kN < 4 ? kN : 4;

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

  // Long columns: each of a group's kN column streams is read ahead by
  // kAheadRows rows (2 KiB). Interleaved streams are what the hardware
  // prefetcher serves worst, so without this a group's columns are read well
  // below the speed of one linear pass over the same bytes. From
  // kAheadMaxRows rows on, each column is a run long enough for the hardware
  // prefetcher to follow alone, and reading ahead only competes with it.
  static constexpr std::size_t kAheadRows = 256;
  static constexpr std::size_t kAheadMaxRows = std::size_t{1} << 19;
  static bool LongColumns(std::size_t n) { return kN > 1 && n >= 2 * kAheadRows; }
  static bool ReadAhead(std::size_t n) { return LongColumns(n) && n < kAheadMaxRows; }
  static void PrefetchColumns(const double* x, std::size_t n, std::size_t col, std::size_t cols,
                              std::size_t j) {
    if (!ReadAhead(n) || j + kAheadRows >= n) return;
    for (std::size_t c = 0; c < kN && c < cols; ++c) {
      __builtin_prefetch(x + (col + c) * n + j + kAheadRows, 0, 3);
    }
  }

  // Reads ahead the columns that the next group will start on, a slice per
  // row block of the current group, so that they are in cache when their turn
  // comes. Two uses:
  //  - Short columns, in every pass: each group walks kN adjacent columns side
  //    by side, one row block at a time, which with short columns makes many
  //    brief interleaved streams that the hardware prefetcher hardly starts
  //    on, while the next group's columns are one contiguous range.
  //  - Long columns too while the current group's deviance is computed: that
  //    pass is bound by arithmetic and leaves the memory system idle, and the
  //    next group's sums then read from cache. Not beyond kMaxBytes, more than
  //    the caches keep, and not during a pass bound by memory, such as
  //    pre_sum's, where its requests would compete with the streams the pass
  //    is waiting for.
  class Prefetcher {
   public:
    enum class Pass { kBoundByMemory, kBoundByArithmetic };
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

    // Columns [col, col_end) of x (n rows each), over `blocks` row blocks.
    Prefetcher(const double* x, std::size_t n, std::size_t col, std::size_t col_end,
               std::size_t blocks, Pass pass) {
      if (kN == 1 || col >= col_end || blocks == 0) return;
      if (LongColumns(n) &&
          (pass == Pass::kBoundByMemory || (col_end - col) * n * sizeof(double) > kMaxBytes)) {
        return;
      }
      next_ = reinterpret_cast<std::uintptr_t>(x + col * n);
      end_ = reinterpret_cast<std::uintptr_t>(x + col_end * n);
      const std::uintptr_t bytes = end_ - next_;
      step_ = (bytes / blocks + kLine) & ~(kLine - 1);
      // A small range fits the first-level cache; a large one would only
      // evict what the current step is using, so it goes to the second.
      near_ = bytes <= 16 * 1024;
    }
    void Advance() {
      const std::uintptr_t stop = end_ - next_ > step_ ? next_ + step_ : end_;
      for (; next_ < stop; next_ += kLine) {
        if (near_) {
          __builtin_prefetch(reinterpret_cast<const void*>(next_), 0, 3);
        } else {
          __builtin_prefetch(reinterpret_cast<const void*>(next_), 0, 2);
        }
      }
    }

   private:
    static constexpr std::uintptr_t kLine = 64;
    std::uintptr_t next_ = 0, end_ = 0, step_ = 0;
    bool near_ = false;
  };

  // ---------------------------------------------------------------- sums

  // Adds rows [j, j + rows) of a block to the information and score sums of
  // one group, reading the block once for both.
  static void AddBlockTerms(const V* blk, std::size_t rows, const double* var_w,
                            const double* w, const double* resid_w, V* info, V* score) {
    for (std::size_t r = 0; r < kN && r < rows; ++r) {
      const V v = blk[r];
      *info = L::Add(*info, L::Mul(L::Mul(L::Mul(v, v), L::Set(w[r])), L::Set(var_w[r])));
      *score = L::Add(*score, L::Mul(v, L::Set(resid_w[r])));
    }
  }

  // pre_sum's terms ((v * v) * w[j]) * var_w[j] of one group, formed in
  // column layout (w and var_w are then plain vector loads, not a broadcast
  // per row), transposed, and added to the running sums in row order: the
  // same products and the same sums as row by row.
  static void AddPreSumBlock(const double* x, std::size_t n, std::size_t col, std::size_t cols,
                             std::size_t j, std::size_t rows, V w, V var_w, V* sums) {
    PrefetchColumns(x, n, col, cols, j);
    V terms[kN];
    for (std::size_t c = 0; c < kN; ++c) {
      if (c >= cols) {
        terms[c] = L::Zero();
      } else {
        const double* src = x + (col + c) * n + j;
        const V v = rows == kN ? L::LoadU(src) : L::LoadN(src, rows);
        terms[c] = L::Mul(L::Mul(L::Mul(v, v), w), var_w);
      }
    }
    L::Transpose(terms);
    for (std::size_t r = 0; r < kN && r < rows; ++r) *sums = L::Add(*sums, terms[r]);
  }

  // One group of kN columns (`cols` of them real) over all rows. One group
  // at a time keeps kN memory streams: more streams at once are harder for the
  // prefetchers to serve out of cache, and in cache the additions' chain, not
  // the reads, sets the pace.
  static void PreSumGroup(const double* x, std::size_t n, std::size_t col, std::size_t cols,
                          const double* var_w, const double* w, double* sums,
                          Prefetcher* ahead) {
    V acc = L::Zero();
    std::size_t j = 0;
    for (; j + kN <= n; j += kN) {
      ahead->Advance();
      AddPreSumBlock(x, n, col, cols, j, kN, L::LoadU(w + j), L::LoadU(var_w + j), &acc);
    }
    if (j < n) {
      const std::size_t rows = n - j;
      AddPreSumBlock(x, n, col, cols, j, rows, L::LoadN(w + j, rows), L::LoadN(var_w + j, rows),
                     &acc);
    }
    L::StoreN(sums + col, acc, cols);
  }

  static void PreSum(const double* x, std::size_t n, std::size_t p, const double* var_w,
                     const double* w, double* sums) {
    const std::size_t blocks = (n + kN - 1) / kN;
    for (std::size_t col = 0; col < p; col += kN) {
      Prefetcher ahead(x, n, std::min(p, col + kN), std::min(p, col + 2 * kN), blocks,
                       Prefetcher::Pass::kBoundByMemory);
      PreSumGroup(x, n, col, std::min(kN, p - col), var_w, w, sums, &ahead);
    }
  }

  // ---------------------------------------------------------------- deviance

  // The deviance terms of kCols adjacent columns over one block of `rows`
  // rows, lanes along rows: x points at the block's first row in the first
  // column, and eta, a and w hold the block's rows. -((v * coef) + eta) =
  // (v * -coef) - eta: equal but for the sign of a zero, which exp does not
  // see.
  template <std::size_t kCols>
  static void ColumnTerms(const double* x, std::size_t n, std::size_t rows,
                          const double* neg_coef, V eta, V a, V w, unsigned valid, V* term) {
    V t[kCols], av[kCols], wv[kCols];
    for (std::size_t c = 0; c < kCols; ++c) {
      const double* src = x + c * n;
      const V v = rows == kN ? L::LoadU(src) : L::LoadN(src, rows);
      t[c] = L::Sub(L::Mul(v, L::Set(neg_coef[c])), eta);
      av[c] = a;
      wv[c] = w;
    }
    Terms::template Form<kCols>(t, av, wv, valid, term);
  }

  // One group of kN columns on its way through the candidate phases.
  struct Group {
    std::size_t col;   // first column
    std::size_t cols;  // real columns, 1..kN
    V info, score, neg_coef, dev;
  };

  // The group of columns [col, min(col + kN, p)).
  static Group StartGroup(std::size_t col, std::size_t p) {
    Group group;
    group.col = col;
    group.cols = std::min(kN, p - col);
    group.info = group.score = group.neg_coef = group.dev = L::Zero();
    return group;
  }

  // Once a group's sums are complete: its information and one-step
  // coefficient, stored, and -coef ready for the deviance.
  static void FinishSums(Group* group, const double* penalty, double* info, double* coef) {
    // The reciprocal first, then the product: s is never divided.
    const V penalty_v = L::LoadN(penalty + group->col, group->cols);
    const V r = L::Div(L::Set(1.0), L::Add(group->info, penalty_v));
    L::StoreN(info + group->col, group->info, group->cols);
    const V coef_v = L::Mul(group->score, r);
    L::StoreN(coef + group->col, coef_v, group->cols);
    // Lanes past the real columns hold NaN (0 * (1 / 0)); the deviance pass
    // reads only the real ones. (Zeroing them by reloading the stored
    // coefficients would make each group wait on a masked store, which small
    // calls feel.)
    group->neg_coef = L::Sub(L::Zero(), coef_v);
  }

  // The information and score sums of one group over all rows: the group's
  // first read of its columns, so their streams are read ahead when long.
  static void SumsPass(const double* x, std::size_t n, const double* var_w, const double* w,
                       const double* resid_w, Group* group) {
    std::size_t j = 0;
    for (; j + kN <= n; j += kN) {
      V blk[kN];
      PrefetchColumns(x, n, group->col, group->cols, j);
      LoadBlock(x, n, group->col, group->cols, j, kN, blk);
      AddBlockTerms(blk, kN, var_w + j, w + j, resid_w + j, &group->info, &group->score);
    }
    if (j < n) {
      V blk[kN];
      LoadBlock(x, n, group->col, group->cols, j, n - j, blk);
      AddBlockTerms(blk, n - j, var_w + j, w + j, resid_w + j, &group->info, &group->score);
    }
  }

  // The deviance of one group over all rows, right after its sums, while its
  // columns are still in cache. Each column's terms are formed with lanes
  // along its rows (the same operations on each element as one at a time, so
  // the same bits), then a block of terms is transposed and added to dev in
  // row order. Against forming the terms from the transposed block, this
  // reads eta, y and w as vectors instead of broadcasting them row by row and
  // keeps every lane busy when the group has fewer than kN columns. The pass
  // is bound by arithmetic, so it also carries the read-ahead of the next
  // group's columns.
  static void DeviancePass(const double* x, std::size_t n, const double* y, const double* eta,
                           const double* w, Group* group, Prefetcher* ahead) {
    alignas(64) double neg_coef[kN];
    L::StoreU(neg_coef, group->neg_coef);
    const double* col_x = x + group->col * n;
    const std::size_t cols = group->cols;
    const V one = L::Set(1.0);
    std::size_t j = 0;
    // kInFlight full row blocks at a time: a column's blocks are independent
    // of each other, so even a single column keeps kInFlight vectors in flight.
    constexpr std::size_t kStep = kInFlight * kN;
    constexpr unsigned kAll = (1u << kN) - 1u;
    for (; j + kStep <= n; j += kStep) {
      V eta_v[kInFlight], a[kInFlight], w_v[kInFlight];
      for (std::size_t b = 0; b < kInFlight; ++b) {
        ahead->Advance();
        eta_v[b] = L::LoadU(eta + j + b * kN);
        a[b] = L::ZeroIfEqual(L::LoadU(y + j + b * kN), 1.0, one);
        w_v[b] = L::LoadU(w + j + b * kN);
      }
      V term[kInFlight][kN];
      for (std::size_t c = 0; c < kN; ++c) {
        if (c >= cols) {
          for (std::size_t b = 0; b < kInFlight; ++b) term[b][c] = L::Zero();
          continue;
        }
        V t[kInFlight], column_terms[kInFlight];
        for (std::size_t b = 0; b < kInFlight; ++b) {
          const V v = L::LoadU(col_x + c * n + j + b * kN);
          t[b] = L::Sub(L::Mul(v, L::Set(neg_coef[c])), eta_v[b]);
        }
        Terms::template Form<kInFlight>(t, a, w_v, kAll, column_terms);
        for (std::size_t b = 0; b < kInFlight; ++b) term[b][c] = column_terms[b];
      }
      for (std::size_t b = 0; b < kInFlight; ++b) {
        L::Transpose(term[b]);
        for (std::size_t r = 0; r < kN; ++r) group->dev = L::Add(group->dev, term[b][r]);
      }
    }
    // The remaining blocks one at a time (the last may be partial), their
    // columns kColsInFlight at a time and then the rest together.
    for (; j < n; j += kN) {
      ahead->Advance();
      const std::size_t rows = std::min(kN, n - j);
      const bool full = rows == kN;
      const V eta_v = full ? L::LoadU(eta + j) : L::LoadN(eta + j, rows);
      const V a = L::ZeroIfEqual(full ? L::LoadU(y + j) : L::LoadN(y + j, rows), 1.0, one);
      const V w_v = full ? L::LoadU(w + j) : L::LoadN(w + j, rows);
      const unsigned valid = (1u << rows) - 1u;
      V term[kN];
      std::size_t c = 0;
      for (; c + kColsInFlight <= cols; c += kColsInFlight) {
        ColumnTerms<kColsInFlight>(col_x + c * n + j, n, rows, neg_coef + c, eta_v, a, w_v, valid,
                                   term + c);
      }
      // (With one lane the loop above has taken every column; with two, at
      // most one is left.)
      const double* rest_x = col_x + c * n + j;
      if constexpr (kColsInFlight == 2) {
        if (c < cols) {
          ColumnTerms<1>(rest_x, n, rows, neg_coef + c, eta_v, a, w_v, valid, term + c);
        }
      } else if constexpr (kColsInFlight == 4) {
        switch (cols - c) {
          case 3:
            ColumnTerms<3>(rest_x, n, rows, neg_coef + c, eta_v, a, w_v, valid, term + c);
            break;
          case 2:
            ColumnTerms<2>(rest_x, n, rows, neg_coef + c, eta_v, a, w_v, valid, term + c);
            break;
          case 1:
            ColumnTerms<1>(rest_x, n, rows, neg_coef + c, eta_v, a, w_v, valid, term + c);
            break;
          default:
            break;
        }
      }
      for (c = cols; c < kN; ++c) term[c] = L::Zero();
      L::Transpose(term);
      for (std::size_t r = 0; r < rows; ++r) group->dev = L::Add(group->dev, term[r]);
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
    // One group of kN columns at a time: its sums, its coefficients, then its
    // deviance. (The sums of the next group are not interleaved with this
    // group's deviance: the read-ahead during the deviance pass already
    // overlaps the next group's reads with this group's arithmetic.)
    const std::size_t blocks = (n + kN - 1) / kN;
    for (std::size_t col = 0; col < p; col += kN) {
      Group group = StartGroup(col, p);
      SumsPass(x, n, var_w, w, resid_w, &group);
      FinishSums(&group, penalty, info, coef);
      Prefetcher ahead(x, n, std::min(p, col + kN), std::min(p, col + 2 * kN), blocks,
                       Prefetcher::Pass::kBoundByArithmetic);
      DeviancePass(x, n, y, eta, w, &group, &ahead);
      L::StoreN(dev + group.col, group.dev, group.cols);
    }
  }

  // The deviance alone, given the coefficients: calc_dev_binary's deviance
  // passes, group after group, for timing a terms policy apart from the sums.
  static void Deviance(const double* x, std::size_t n, std::size_t p, const double* y,
                       const double* eta, const double* w, const double* coef, double* dev) {
    const std::size_t blocks = (n + kN - 1) / kN;
    for (std::size_t col = 0; col < p; col += kN) {
      Group group = StartGroup(col, p);
      group.neg_coef = L::Sub(L::Zero(), L::LoadN(coef + col, group.cols));
      Prefetcher ahead(x, n, std::min(p, col + kN), std::min(p, col + 2 * kN), blocks,
                       Prefetcher::Pass::kBoundByArithmetic);
      DeviancePass(x, n, y, eta, w, &group, &ahead);
      L::StoreN(dev + group.col, group.dev, group.cols);
    }
  }
};

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_COLUMN_KERNELS_IMPL_H_
