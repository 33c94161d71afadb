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
// calc_dev_binary reads each column twice, for its sums and for its
// deviance, and the deviance is where the time goes. So one group of
// columns' deviance pass also carries, a row block at a time, the sums of the
// next group: the next group's columns come from memory while this group's
// terms are computed, and are in cache when their own deviance pass comes.
// Not when a group is too long to stay in cache between its two passes: its
// deviance pass then reads its own columns back from memory, and carrying
// the next group's too would double the streams it reads at once.
//
// How the deviance terms are formed (exp, divide, log) is the policy Terms
// (deviance_terms.h): TermsOf<L, variant> for the library's kernel sets.
#ifndef QUILLET_COLUMN_KERNELS_IMPL_H_
#define QUILLET_COLUMN_KERNELS_IMPL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "deviance_terms.h"

// Keeps GCC from vectorising a function's loops (an attribute of GCC's own;
// clang builds keep its vectoriser's choice).
#if defined(__GNUC__) && !defined(__clang__)
#define QUILLET_NOT_VECTORISED __attribute__((optimize("no-tree-vectorize")))
#else
#define QUILLET_NOT_VECTORISED
#endif

namespace quillet {
namespace QUILLET_TARGET_NS {

template <class L, class Terms>
struct ColumnKernels {
  using V = typename L::V;
  static constexpr std::size_t kN = L::kLanes;
  // Deviance vectors whose terms are formed side by side. The
  // exp -> divide -> log chain of one vector is over a hundred cycles long,
  // so the more in flight the better, until the registers or the execution
  // units run out: six is where more stops helping on both vector targets.
  // (At one lane the kernels take their one-lane paths instead.)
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
  // The largest group that stays in the second-level cache (2 MiB on the
  // CPUs measured, 1 MiB on smaller ones) from its sums to its deviance,
  // beside the next group, which its deviance pass brings in. A longer one's
  // columns are read ahead again for its deviance, and the next group's sums
  // get a pass of their own (see CalcDevBinary).
  static constexpr std::size_t kGroupInCacheBytes = std::size_t{1} << 20;
  static bool GroupStaysInCache(std::size_t n) {
    return n * kN * sizeof(double) <= kGroupInCacheBytes;
  }

  // Reads ahead a later group's columns [col, col_end), one contiguous range,
  // a slice at every step of the pass that carries it, so that they are in
  // cache when their turn comes. For short columns, where each group walks
  // kN adjacent columns side by side a row block at a time: many brief
  // interleaved streams that the hardware prefetcher hardly starts on, while
  // the later group's columns are one contiguous range. The requests are
  // spread evenly over the pass: issued in a burst, they hold every line
  // fill buffer of the first-level cache at once, and the pass's own reads
  // wait behind them.
  class Prefetcher {
   public:
    enum class Pass { kBoundByMemory, kBoundByArithmetic };

    // Columns [col, col_end) of x (n rows each), over `steps` calls of
    // Advance.
    Prefetcher(const double* x, std::size_t n, std::size_t col, std::size_t col_end,
               std::size_t steps, Pass pass) {
      if (kN == 1 || col >= col_end || steps == 0) return;
      next_ = reinterpret_cast<std::uintptr_t>(x + col * n);
      end_ = reinterpret_cast<std::uintptr_t>(x + col_end * n);
      const std::uintptr_t lines = (end_ - next_ + kLine - 1) / kLine;
      step_ = (lines + steps - 1) / steps * kLine;
      // An arithmetic-bound pass takes a small range into the first-level
      // cache; a pass bound by memory sends it to the second, where it waits
      // less long for a line fill buffer (measured faster on short columns).
      near_ = pass == Pass::kBoundByArithmetic && end_ - next_ <= 16 * 1024;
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

  // The term of pre_sum's sums and of the information sums:
  // ((v * v) * w) * var_w, in this order. The one place it is written.
  static V WeightedSquare(V v, V w, V var_w) { return L::Mul(L::Mul(L::Mul(v, v), w), var_w); }

  // Adds rows [j, j + rows) of a block to the information and score sums of
  // one group, reading the block once for both.
  static void AddBlockTerms(const V* blk, std::size_t rows, const double* var_w,
                            const double* w, const double* resid_w, V* info, V* score) {
    for (std::size_t r = 0; r < kN && r < rows; ++r) {
      const V v = blk[r];
      *info = L::Add(*info, WeightedSquare(v, L::Set(w[r]), L::Set(var_w[r])));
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
        terms[c] = WeightedSquare(v, w, var_w);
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
    if constexpr (kN == 1) {
      OneLanePreSum(x, n, p, var_w, w, sums);
      return;
    }
    const std::size_t blocks = (n + kN - 1) / kN;
    for (std::size_t col = 0; col < p; col += kN) {
      // The next group's columns; long ones are read ahead per column
      // instead (PrefetchColumns).
      const std::size_t next = std::min(p, col + kN);
      Prefetcher ahead(x, n, next, LongColumns(n) ? next : std::min(p, col + 2 * kN), blocks,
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

  // Adds rows [j, j + rows) of the group's columns to its information and
  // score sums (rows < kN only for the last block).
  static void SumsBlock(const double* x, std::size_t n, std::size_t j, std::size_t rows,
                        const double* var_w, const double* w, const double* resid_w,
                        Group* group) {
    V blk[kN];
    LoadBlock(x, n, group->col, group->cols, j, rows, blk);
    AddBlockTerms(blk, rows, var_w + j, w + j, resid_w + j, &group->info, &group->score);
  }

  // The sums of one group over all rows on their own: for the first group,
  // which no deviance pass carries, and for every group too long to stay in
  // cache (GroupStaysInCache).
  static void SumsPass(const double* x, std::size_t n, const double* var_w, const double* w,
                       const double* resid_w, Group* group) {
    for (std::size_t j = 0; j < n; j += kN) {
      PrefetchColumns(x, n, group->col, group->cols, j);
      SumsBlock(x, n, j, std::min(kN, n - j), var_w, w, resid_w, group);
    }
  }

  // What a deviance pass carries besides its own work, called once for each
  // of its row blocks [j, j + rows) in increasing j, spread through the pass:
  // the next group's sums, and the reading ahead of the columns that are to
  // come from memory.
  struct NextGroupSums {
    const double* x;
    std::size_t n;
    const double *var_w, *w, *resid_w;
    Group* next;  // null for the last group
    Prefetcher ahead;
    // The deviance's own group, when its columns are too long to stay in
    // cache from its sums to its deviance: they are then read ahead too.
    const Group* reread = nullptr;

    void Block(std::size_t j, std::size_t rows) {
      ahead.Advance();
      if (reread != nullptr) PrefetchColumns(x, n, reread->col, reread->cols, j);
      if (next == nullptr) return;
      PrefetchColumns(x, n, next->col, next->cols, j);
      SumsBlock(x, n, j, rows, var_w, w, resid_w, next);
    }
  };

  // The deviance of one group over all rows, once its coefficients are known.
  // Each column's terms are formed with lanes along its rows (the same
  // operations on each element as one at a time, so the same bits), then a
  // block of terms is transposed and added to dev in row order. Against
  // forming the terms from the transposed block, this reads eta, y and w as
  // vectors instead of broadcasting them row by row and keeps every lane busy
  // when the group has fewer than kN columns. The pass is bound by
  // arithmetic, so it carries work bound by memory: carry->Block(j, rows) for
  // each row block, between its columns.
  template <class Carry>
  static void DeviancePass(const double* x, std::size_t n, const double* y, const double* eta,
                           const double* w, Group* group, Carry* carry) {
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
        eta_v[b] = L::LoadU(eta + j + b * kN);
        a[b] = L::ZeroIfEqual(L::LoadU(y + j + b * kN), 1.0, one);
        w_v[b] = L::LoadU(w + j + b * kN);
      }
      V term[kInFlight][kN];
      std::size_t carried = 0;
      for (std::size_t c = 0; c < kN; ++c) {
        // The carried blocks, evenly between the columns.
        for (; carried < (c + 1) * kInFlight / kN; ++carried) carry->Block(j + carried * kN, kN);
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
      for (; carried < kInFlight; ++carried) carry->Block(j + carried * kN, kN);
      for (std::size_t b = 0; b < kInFlight; ++b) {
        L::Transpose(term[b]);
        for (std::size_t r = 0; r < kN; ++r) group->dev = L::Add(group->dev, term[b][r]);
      }
    }
    // The remaining blocks one at a time (the last may be partial), their
    // columns kColsInFlight at a time and then the rest together.
    for (; j < n; j += kN) {
      const std::size_t rows = std::min(kN, n - j);
      carry->Block(j, rows);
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
    if constexpr (kN == 1) {
      OneLaneCalcDevBinary(x, n, p, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
      return;
    }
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
    if (p == 0) return;
    // Groups of kN columns: the first one's sums alone, then each group's
    // deviance pass with the next group's sums. Long columns are read ahead
    // per column by the sums (PrefetchColumns); short ones, a whole group
    // ahead of them. A group too long to stay in cache reads its own columns
    // back from memory in its deviance pass, and the next group's sums follow
    // it in a pass of their own: carried, they would double the column streams
    // that the deviance pass reads at once (measured 1.04-1.25x slower from
    // 20,000 to 500,000 rows on the AMD EPYC, and the same at 1,000,000).
    const std::size_t blocks = (n + kN - 1) / kN;
    const bool carry_sums = GroupStaysInCache(n);
    Group group = StartGroup(0, p);
    SumsPass(x, n, var_w, w, resid_w, &group);
    for (;;) {
      FinishSums(&group, penalty, info, coef);
      const std::size_t next_col = group.col + group.cols;
      const bool last = next_col >= p;
      Group next = StartGroup(std::min(next_col, p), p);
      const std::size_t ahead = std::min(p, next_col + next.cols);
      NextGroupSums carry{x, n, var_w, w, resid_w, carry_sums && !last ? &next : nullptr,
                          Prefetcher(x, n, ahead,
                                     LongColumns(n) ? ahead : std::min(p, ahead + kN), blocks,
                                     Prefetcher::Pass::kBoundByArithmetic)};
      if (!carry_sums) carry.reread = &group;
      DeviancePass(x, n, y, eta, w, &group, &carry);
      L::StoreN(dev + group.col, group.dev, group.cols);
      if (last) break;
      if (!carry_sums) SumsPass(x, n, var_w, w, resid_w, &next);
      group = next;
    }
  }

  // ---------------------------------------------------------------- one lane

  // At one lane (kN == 1: the one-lane kernels of tiny calls, and the
  // baseline of CPUs other than x86-64), column after column and row after
  // row, without the groups, blocks and read-ahead whose set-up a call of a
  // few entries would feel. The same operations in the same order as the
  // vector kernels, so the same bits. Not vectorised by the compiler either:
  // for a few entries, a vector loop's checks and the registers it saves
  // and restores cost more than it saves.
  QUILLET_NOT_VECTORISED static void OneLanePreSum(const double* x, std::size_t n, std::size_t p, const double* var_w,
                            const double* w, double* sums) {
    if (p >= 4) {
      OneLanePreSumByFours(x, n, p, var_w, w, sums);
    } else {
      OneLanePreSumColumns(x, n, 0, p, var_w, w, sums);
    }
  }

  // Columns [begin, end) one after another.
  QUILLET_NOT_VECTORISED static void OneLanePreSumColumns(const double* x, std::size_t n, std::size_t begin,
                                   std::size_t end, const double* var_w, const double* w,
                                   double* sums) {
    for (std::size_t i = begin; i < end; ++i) {
      const double* col = x + i * n;
      V s = L::Zero();
      for (std::size_t j = 0; j < n; ++j) s = L::Add(s, WeightedSquare(col[j], w[j], var_w[j]));
      sums[i] = s;
    }
  }

  // Four columns at a time, side by side: each column's sum is a chain of
  // dependent additions, and four chains in flight hide most of their
  // latency. Out of line, so that calls of fewer columns save none of the
  // registers it needs.
  __attribute__((noinline)) static void OneLanePreSumByFours(const double* x, std::size_t n,
                                                             std::size_t p, const double* var_w,
                                                             const double* w, double* sums) {
    std::size_t i = 0;
    for (; i + 4 <= p; i += 4) {
      const double* col = x + i * n;
      V s0 = L::Zero(), s1 = L::Zero(), s2 = L::Zero(), s3 = L::Zero();
      for (std::size_t j = 0; j < n; ++j) {
        s0 = L::Add(s0, WeightedSquare(col[j], w[j], var_w[j]));
        s1 = L::Add(s1, WeightedSquare(col[n + j], w[j], var_w[j]));
        s2 = L::Add(s2, WeightedSquare(col[2 * n + j], w[j], var_w[j]));
        s3 = L::Add(s3, WeightedSquare(col[3 * n + j], w[j], var_w[j]));
      }
      sums[i] = s0;
      sums[i + 1] = s1;
      sums[i + 2] = s2;
      sums[i + 3] = s3;
    }
    OneLanePreSumColumns(x, n, i, p, var_w, w, sums);
  }

  QUILLET_NOT_VECTORISED static void OneLaneCalcDevBinary(const double* x, std::size_t n, std::size_t p,
                                   const double* y, const double* mu, const double* eta,
                                   const double* var_w, const double* w, double* resid_w,
                                   const double* penalty, double* info, double* coef,
                                   double* dev) {
    for (std::size_t j = 0; j < n; ++j) resid_w[j] = L::Mul(L::Sub(y[j], mu[j]), w[j]);
    for (std::size_t i = 0; i < p; ++i) {
      const double* col = x + i * n;
      Group group = StartGroup(i, p);
      for (std::size_t j = 0; j < n; ++j) {
        group.info = L::Add(group.info, WeightedSquare(col[j], w[j], var_w[j]));
        group.score = L::Add(group.score, L::Mul(col[j], resid_w[j]));
      }
      FinishSums(&group, penalty, info, coef);
      for (std::size_t j = 0; j < n; ++j) {
        const V t = L::Sub(L::Mul(col[j], group.neg_coef), eta[j]);
        const V a = L::ZeroIfEqual(y[j], 1.0, 1.0);
        V term;
        Terms::template Form<1>(&t, &a, &w[j], 1u, &term);
        group.dev = L::Add(group.dev, term);
      }
      dev[i] = group.dev;
    }
  }
};

}  // namespace QUILLET_TARGET_NS
}  // namespace quillet

#endif  // QUILLET_COLUMN_KERNELS_IMPL_H_
