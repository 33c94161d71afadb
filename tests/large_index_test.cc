// Matrices of more than 2^31 and 2^32 entries: every output of both functions
// for every column, on every target in both exp/log variants and through the
// exported functions, against the reference loop.
//
// The kernels address entry j of column i as x + i*n + j. Computed in 32 bits
// that offset wraps: as a signed int from 2^31 on (it turns negative), as an
// unsigned one from 2^32 on. The matrix below has 239 rows and up to
// 17970583 columns, 2^32 + 2041 entries; column 8985287 straddles entry 2^31
// and column 17970574 straddles entry 2^32, and the eight after it start past
// 2^32, so every flavour of wrap lands somewhere. 239 rows leave a partial
// row block at the end of every column for every lane width, and rows past
// the deviance's last full in-flight step (kInFlight row blocks at a time) on
// every vector target: the code for a column's last rows runs on offsets past
// 2^32 too, not only the code for whole blocks. The columns cycle through 32
// distinct columns (RepeatedBlockMatrix), which makes the expected results
// those of 32 columns, and the same pattern continues in front of the matrix:
// a wrapped offset reads other values (checked by LargeMatrixFixture below)
// instead of crashing.
//
// Time. The baseline target and the C library variants evaluate the deviance
// several times slower than the vector targets with our exp and log: at 2^32
// entries they would take minutes. They run the deviance on the matrix just
// past 2^31 entries (8985295 columns, every offset still computed from
// column 0) and only when QUILLET_LARGE_INDEX_SLOW=1, which
// scripts/ci/40-large-index.sh sets; their sums run in the ordinary suite on
// the full matrix. The C library variants also get observations whose
// deviance terms the C library evaluates quickly (eta = +inf: exp(-inf) = 0
// and log(1) = 0) in 15 rows out of 16. The exported functions run in every
// build: in a QUILLET_LIBM build, where they use the C library, as those
// variants do.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"
#include "deviance_bound.h"
#include "entries.h"
#include "entry_test.h"
#include "expected.h"
#include "kernels.h"
#include "large_matrix.h"
#include "quillet.h"
#include "random.h"
#include "reference.h"

namespace {

using quillet_test::RepeatedBlockMatrix;

constexpr std::int64_t kTwo31 = std::int64_t{1} << 31;
constexpr std::int64_t kTwo32 = std::int64_t{1} << 32;

// An odd row count: every lane width's last row block of a column is partial.
// 239 = 4 * 48 + 47, so the rows after the deviance's last full in-flight step
// hold full row blocks and a partial one for 8 lanes (6 * 8 rows a step), 4
// lanes (6 * 4) and 2 lanes (6 * 2) alike.
constexpr std::size_t kRows = 239;
constexpr bool LastRowsPartial(std::size_t lanes, std::size_t in_flight) {
  return kRows % lanes != 0 && kRows % (in_flight * lanes) > lanes;
}
static_assert(LastRowsPartial(2, 6) && LastRowsPartial(4, 6) && LastRowsPartial(8, 6));

// 32 distinct columns, repeated over the 2^18 block columns that make a whole
// number of 2 MiB pages with 239 rows (478 MiB). The block's entry count,
// E = 239 * 2^18, does not divide 2^32: an offset 2^32 too low lands
// 2^32 mod E = 132 * 2^18 entries off in the pattern, at another row of
// another column.
constexpr std::size_t kDistinctCols = 32;
constexpr std::size_t kBlockCols = RepeatedBlockMatrix::BlockColumnsFor(kRows, kDistinctCols);
static_assert(kBlockCols == std::size_t{1} << 18);

constexpr std::size_t kStraddle31 = 8985287;   // entries 2^31 - 55 .. 2^31 + 183
constexpr std::size_t kStraddle32 = 17970574;  // entries 2^32 - 110 .. 2^32 + 128
// Both counts end in a partial group for every lane width (1, 3 and 7
// columns past the last full group of 2, 4 and 8), all of whose columns start
// past 2^31 (2^32); in the large one the last full group of 8 holds the
// column that straddles 2^32 and the first column past it.
constexpr std::size_t kColsPast31 = 8985295;
constexpr std::size_t kColsPast32 = 17970583;
static_assert(kColsPast31 % 8 == 7 && kColsPast32 % 8 == 7);
static_assert(kStraddle32 / 8 == (kColsPast32 - 1) / 8 - 1);
// A signed 32-bit offset is at least -2^31: that much of the pattern is mapped
// in front of column 0.
constexpr std::size_t kFront = std::size_t{1} << 31;

static_assert(kStraddle31 * kRows < std::size_t{1} << 31 &&
              (kStraddle31 + 1) * kRows > std::size_t{1} << 31);
static_assert(kStraddle32 * kRows < std::size_t{1} << 32 &&
              (kStraddle32 + 1) * kRows > std::size_t{1} << 32);

using quillet_test::IsSentinel;
using quillet_test::SameBits;
using quillet_test::SentinelNaN;

double Uniform(std::uint64_t key) {  // in [-1, 1)
  return static_cast<double>(quillet_test::HashIndex(key) >> 11) * 0x1p-52 - 1.0;
}

// Distinct column k: values in [-s, s) with s different for every column,
// plus a column-specific share of the residual direction, so that the 32
// columns differ in their sums, coefficients and deviances. The rest of the
// block repeats them.
void FillBlock(RepeatedBlockMatrix* m) {
  for (std::size_t k = 0; k < kDistinctCols; ++k) {
    const double scale = 0.25 + 0.05 * static_cast<double>(k);
    const double lean = 0.02 * (static_cast<double>(k) - 15.5);
    for (std::size_t j = 0; j < kRows; ++j) {
      const double sign = j % 3 == 0 ? 1.0 : -0.5;  // the sign of y - mu below, roughly
      m->block()[k * kRows + j] = scale * Uniform(k * kRows + j) + lean * sign;
    }
  }
  m->RepeatColumns(kDistinctCols);
}

// The per-observation arrays. Dense: every row an ordinary observation.
// Sparse: only rows j % 16 == 5 are; the others have eta = +inf and y = 1,
// whose deviance term is -0 whatever x holds, and cheap in the C library.
struct Observations {
  std::vector<double> y, mu, eta, var_w, w;
};

Observations MakeObservations(bool sparse) {
  Observations o;
  for (std::size_t j = 0; j < kRows; ++j) {
    const double eta = 1.5 * std::sin(0.37 * static_cast<double>(j));
    const double mu = 1.0 / (1.0 + std::exp(-eta));
    const bool ordinary = !sparse || j % 16 == 5;
    o.eta.push_back(ordinary ? eta : std::numeric_limits<double>::infinity());
    o.mu.push_back(mu);
    o.var_w.push_back(mu * (1.0 - mu));
    o.w.push_back(0.5 + 0.25 * static_cast<double>(j % 5));
    o.y.push_back(!ordinary || j % 3 == 0 ? 1.0 : j % 29 == 7 ? 0.5 : 0.0);
  }
  return o;
}

double BlockPenalty(std::size_t k) { return 0.5 + 0.125 * static_cast<double>(k % 7); }

// What the reference loop gives for the 32 distinct columns; column i of the
// matrix must give what distinct column i mod 32 gives.
using quillet_test::Expected;

Expected ReferenceOnBlock(const double* block, const Observations& o) {
  std::vector<double> penalty(kDistinctCols);
  for (std::size_t k = 0; k < kDistinctCols; ++k) penalty[k] = BlockPenalty(k);
  return quillet_test::ExpectedOutputs(block, kRows, kDistinctCols, o.y.data(), o.mu.data(),
                                       o.eta.data(), o.var_w.data(), o.w.data(), penalty.data());
}

// ------------------------------------------------------------ the entries

using quillet_test::AllEntries;
using quillet_test::Entry;
using quillet_test::EntryName;
using quillet_test::Kind;
using quillet_test::KernelsOf;

// Whether the exported functions run the C library variant (a QUILLET_LIBM
// build): they then give the bits of KernelsFor(BestTarget(), ExpLog::kLibm),
// otherwise those of KernelsFor(BestTarget()). Told apart on 4096 one-term deviances
// (one row, 4096 columns), some of which our exp and log round differently
// from the C library's.
bool ExportedIsLibm() {
  static const bool libm = [] {
    constexpr std::int32_t n = 1, p = 4096;
    std::vector<double> x(p), penalty(p, 1.0);
    const double y = 1.0, mu = 0.5, eta = 0.3, var_w = 0.25, w = 1.0;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 3.0 * Uniform(i + 7);
    auto dev_of = [&](const quillet::KernelSet* k) {
      std::vector<double> info(p), coef(p), dev(p);
      double resid;
      if (k != nullptr) {
        k->calc_dev_binary(x.data(), n, p, &y, &mu, &eta, &var_w, &w, &resid, penalty.data(),
                           info.data(), coef.data(), dev.data());
      } else {
        calc_dev_binary(x.data(), &n, &p, &y, &mu, &eta, &var_w, &w, &resid, penalty.data(),
                        info.data(), coef.data(), dev.data());
      }
      return dev;
    };
    const std::vector<double> own = dev_of(&quillet::KernelsFor(quillet::BestTarget()));
    const std::vector<double> libm =
        dev_of(&quillet::KernelsFor(quillet::BestTarget(), quillet::ExpLog::kLibm));
    const std::vector<double> exported = dev_of(nullptr);
    if (own == libm) throw std::logic_error("the probe does not tell the exp/log variants apart");
    if (exported != own && exported != libm) {
      throw std::logic_error("the exported functions match neither variant of the best target");
    }
    return exported == libm;
  }();
  return libm;
}

bool UsesLibm(const Entry& e) {
  return e.kind == Kind::kLibm || (e.kind == Kind::kExported && ExportedIsLibm());
}

// The deviance at full length is affordable (seconds) for the vector targets
// with our exp and log. The baseline target and the C library variants run it
// just past 2^31 entries, and only on request, except through the exported
// functions, which run once in every build.
bool Slow(const Entry& e) {
  return e.kind == Kind::kLibm ||
         (e.kind == Kind::kDefault && e.target == quillet::Target::kBaseline);
}

std::size_t DevianceColumns(const Entry& e) {
  return UsesLibm(e) || Slow(e) ? kColsPast31 : kColsPast32;
}


void PreSum(const Entry& e, const double* x, std::size_t n, std::size_t p, const double* var_w,
            const double* w, double* sums) {
  if (e.kind == Kind::kExported) {
    const std::int32_t n32 = static_cast<std::int32_t>(n), p32 = static_cast<std::int32_t>(p);
    pre_sum(x, &n32, &p32, var_w, w, sums);
  } else {
    KernelsOf(e).pre_sum(x, n, p, var_w, w, sums);
  }
}

void CalcDevBinary(const Entry& e, const double* x, std::size_t n, std::size_t p,
                   const Observations& o, double* resid_w, const double* penalty, double* info,
                   double* coef, double* dev) {
  if (e.kind == Kind::kExported) {
    const std::int32_t n32 = static_cast<std::int32_t>(n), p32 = static_cast<std::int32_t>(p);
    calc_dev_binary(x, &n32, &p32, o.y.data(), o.mu.data(), o.eta.data(), o.var_w.data(),
                    o.w.data(), resid_w, penalty, info, coef, dev);
  } else {
    KernelsOf(e).calc_dev_binary(x, n, p, o.y.data(), o.mu.data(), o.eta.data(), o.var_w.data(),
                                 o.w.data(), resid_w, penalty, info, coef, dev);
  }
}

// ------------------------------------------------------------ checking

// Which entries column i holds, for messages: the point is how far in they
// are.
std::string Where(std::size_t col) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "column %zu (distinct column %zu, entries %zu to %zu)", col,
                col % kDistinctCols, col * kRows, (col + 1) * kRows - 1);
  return buf;
}

// Compares out[i] with want[i mod 32] for every column; reports the first few
// mismatches and how many there were.
class ColumnCheck {
 public:
  // per_row: the index is a row (resid_w), not a column.
  explicit ColumnCheck(const char* what, bool per_row = false)
      : what_(what), per_row_(per_row) {}
  ~ColumnCheck() {
    if (failures_ > 0) {
      ADD_FAILURE() << what_ << ": " << failures_ << (per_row_ ? " rows" : " columns") << " wrong"
                    << report_;
    }
  }
  void Bits(std::size_t col, double got, double want) {
    if (SameBits(got, want) && !IsSentinel(got)) return;
    Fail(col, ": got " + quillet_test::Show(got) + (IsSentinel(got) ? " (never written)" : "") +
                  ", want " + quillet_test::Show(want));
  }
  void Fail(std::size_t col, const std::string& why) {
    if (failures_++ < 5) {
      report_ += "\n  " + (per_row_ ? "row " + std::to_string(col) : Where(col)) + why;
    }
  }

 private:
  const char* what_;
  bool per_row_;
  std::size_t failures_ = 0;
  std::string report_;
};

bool SkipHere() {
#ifdef QUILLET_TEST_ASAN
  return true;
#else
  return false;
#endif
}

constexpr const char* kAsanSkip =
    "the sanitizer's checks on 32 GiB of reads cost more than this test is worth; the plain "
    "builds run it";

bool SlowRequested() {
  const char* v = std::getenv("QUILLET_LARGE_INDEX_SLOW");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// The matrix of kColsPast32 columns, built once and shared by every test of
// the process (tests that need fewer columns pass fewer).
const RepeatedBlockMatrix& SharedMatrix() {
  static const std::unique_ptr<RepeatedBlockMatrix> matrix = [] {
    auto m = std::make_unique<RepeatedBlockMatrix>(kRows, kBlockCols, kColsPast32, kFront);
    FillBlock(m.get());
    return m;
  }();
  return *matrix;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class LargeIndex : public quillet_test::EntryTest<> {
 protected:
  // Skips when the matrix has only 4 KiB pages (a pass over tens of GiB of
  // them takes minutes). The CI job that sets QUILLET_LARGE_INDEX_SLOW=1
  // fails instead, so that the check cannot quietly go missing there.
  void SetUp() override {
    if (SkipHere()) GTEST_SKIP() << kAsanSkip;
    EntryTest::SetUp();
    if (IsSkipped()) return;
    if (!SharedMatrix().huge_pages()) {
      const char* why = "no 2 MiB pages for the matrix (no private tmpfs mount allowed?)";
      if (SlowRequested()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
};

TEST_P(LargeIndex, PreSumOfEveryColumn) {
  const Entry e = GetParam();
  const RepeatedBlockMatrix& m = SharedMatrix();
  const Observations o = MakeObservations(false);
  const Expected want = ReferenceOnBlock(m.block_column(0), o);

  std::vector<double> sums(kColsPast32, SentinelNaN());
  const auto start = std::chrono::steady_clock::now();
  PreSum(e, m.data(), kRows, kColsPast32, o.var_w.data(), o.w.data(), sums.data());
  std::printf("pre_sum, %s, %zu x %zu: %.1f s\n", EntryName(e).c_str(), kRows, kColsPast32,
              Seconds(start));
  ColumnCheck check("sums");
  for (std::size_t i = 0; i < kColsPast32; ++i) {
    check.Bits(i, sums[i], want.sums[i % kDistinctCols]);
  }
}

TEST_P(LargeIndex, CalcDevBinaryOfEveryColumn) {
  const Entry e = GetParam();
  if (Slow(e) && !SlowRequested()) {
    GTEST_SKIP() << "minutes at this size; scripts/ci/40-large-index.sh runs it "
                    "(QUILLET_LARGE_INDEX_SLOW=1)";
  }
  const RepeatedBlockMatrix& m = SharedMatrix();
  const bool libm = UsesLibm(e);
  // Our exp and log only on ordinary observations: the others would send
  // every lane through the scalar special-value path.
  const std::size_t cols = DevianceColumns(e);
  const Observations o = MakeObservations(libm);
  const double* distinct = m.block_column(0);
  const Expected want = ReferenceOnBlock(distinct, o);

  // The same entry on the 32 distinct columns alone, where every offset is
  // small: the deviance at any offset must be these bits exactly.
  std::vector<double> block_penalty(kDistinctCols), block_resid(kRows),
      block_info(kDistinctCols), block_coef(kDistinctCols), block_dev(kDistinctCols);
  for (std::size_t k = 0; k < kDistinctCols; ++k) block_penalty[k] = BlockPenalty(k);
  CalcDevBinary(e, distinct, kRows, kDistinctCols, o, block_resid.data(), block_penalty.data(),
                block_info.data(), block_coef.data(), block_dev.data());
  {
    ColumnCheck check("deviance of the distinct columns");
    for (std::size_t k = 0; k < kDistinctCols; ++k) {
      std::string why;
      if (libm) {
        check.Bits(k, block_dev[k], want.dev[k]);
      } else if (!quillet_test::DevianceAcceptable(want.dev_bounds[k], block_dev[k], &why)) {
        check.Fail(k, ": " + why);
      }
    }
  }

  std::vector<double> penalty(cols), resid_w(kRows, SentinelNaN()), info(cols, SentinelNaN()),
      coef(cols, SentinelNaN()), dev(cols, SentinelNaN());
  for (std::size_t i = 0; i < cols; ++i) penalty[i] = BlockPenalty(i % kDistinctCols);
  const auto start = std::chrono::steady_clock::now();
  CalcDevBinary(e, m.data(), kRows, cols, o, resid_w.data(), penalty.data(), info.data(),
                coef.data(), dev.data());
  std::printf("calc_dev_binary, %s, %zu x %zu: %.1f s\n", EntryName(e).c_str(), kRows, cols,
              Seconds(start));

  ColumnCheck check_resid("resid_w", true), check_info("info"), check_coef("coef"),
      check_dev("dev");
  for (std::size_t j = 0; j < kRows; ++j) check_resid.Bits(j, resid_w[j], want.resid_w[j]);
  for (std::size_t i = 0; i < cols; ++i) {
    const std::size_t k = i % kDistinctCols;
    check_info.Bits(i, info[i], want.info[k]);
    check_coef.Bits(i, coef[i], want.coef[k]);
    check_dev.Bits(i, dev[i], libm ? want.dev[k] : block_dev[k]);
  }
}

INSTANTIATE_TEST_SUITE_P(AllEntries, LargeIndex, ::testing::ValuesIn(AllEntries()),
                         [](const ::testing::TestParamInfo<Entry>& info) {
                           return EntryName(info.param);
                         });

// ------------------------------------------------------------ the fixture

// What a column holds when its offsets are computed in 32 bits: `offset` maps
// each true offset to the one a bug would use.
std::vector<double> ColumnAsRead(const RepeatedBlockMatrix& m, std::size_t col,
                                 std::int64_t (*offset)(std::int64_t col_start, std::int64_t j)) {
  std::vector<double> v(kRows);
  for (std::size_t j = 0; j < kRows; ++j) {
    const std::int64_t o =
        offset(static_cast<std::int64_t>(col * kRows), static_cast<std::int64_t>(j));
    if (!m.Mapped(o)) throw std::logic_error("a wrapped offset leaves the mapped pattern");
    v[j] = m.PatternAt(o);
  }
  return v;
}

std::int64_t Right(std::int64_t start, std::int64_t j) { return start + j; }
std::int64_t Signed32(std::int64_t start, std::int64_t j) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(start + j));
}
std::int64_t Unsigned32(std::int64_t start, std::int64_t j) {
  return static_cast<std::uint32_t>(start + j);
}
std::int64_t Signed32Start(std::int64_t start, std::int64_t j) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(start)) + j;
}
std::int64_t Unsigned32Start(std::int64_t start, std::int64_t j) {
  return static_cast<std::uint32_t>(start) + j;
}
// Only the rows after the last full in-flight step of the deviance, or only
// the last row (a partial row block of any lane width), wrapped: what code
// for a column's last rows alone would read with a 32-bit offset.
template <std::size_t kLastRows>
std::int64_t Unsigned32LastRows(std::int64_t start, std::int64_t j) {
  return j >= static_cast<std::int64_t>(kRows - kLastRows) ? Unsigned32(start, j) : start + j;
}

// The helper maps what it promises, and the contents are such that every
// 32-bit wrap near the boundaries reads other values, which give other sums
// and other deviances: the tests above cannot pass with a wrapped index.
TEST(LargeMatrixFixture, WrappedOffsetsWouldReadOtherValues) {
  if (SkipHere()) GTEST_SKIP() << kAsanSkip;
  const RepeatedBlockMatrix& m = SharedMatrix();
  if (!m.huge_pages()) {
    if (SlowRequested()) ADD_FAILURE() << "no 2 MiB pages for the matrix";
    std::printf("note: the matrix has only 4 KiB pages here; the large-index tests skip\n");
  }
  // The mapping repeats the block at and around the boundaries and in front,
  // and the block repeats the distinct columns.
  const std::int64_t total = static_cast<std::int64_t>(kColsPast32 * kRows);
  for (std::int64_t o : {std::int64_t{0}, std::int64_t{1}, kTwo31 - 1, kTwo31, kTwo31 + 12345,
                         kTwo32 - 1, kTwo32, total - 1, std::int64_t{-1}, -kTwo31}) {
    ASSERT_TRUE(m.Mapped(o)) << o;
    EXPECT_TRUE(SameBits(m.data()[o], m.PatternAt(o))) << "offset " << o;
  }
  for (std::size_t col : {kDistinctCols + 5, kBlockCols - 1, kBlockCols, kStraddle32 + 1,
                          kColsPast32 - 1}) {
    const double* want = m.block_column(col % kDistinctCols);
    for (std::size_t j = 0; j < kRows; ++j) {
      ASSERT_TRUE(SameBits(m.data()[col * kRows + j], want[j])) << Where(col) << ", row " << j;
    }
  }
  EXPECT_NE(m.PatternAt(kTwo31), m.PatternAt(kTwo31 - kTwo32));

  const Observations o = MakeObservations(false);
  const std::int32_t n = kRows, one = 1;
  struct Wrap {
    const char* name;
    std::int64_t (*offset)(std::int64_t, std::int64_t);
  };
  const Wrap wraps[] = {{"whole offset as int32", Signed32},
                        {"whole offset as uint32", Unsigned32},
                        {"column start as int32", Signed32Start},
                        {"column start as uint32", Unsigned32Start},
                        {"rows after 6 blocks of 8 as uint32", Unsigned32LastRows<kRows % 48>},
                        {"rows after 6 blocks of 4 as uint32", Unsigned32LastRows<kRows % 24>},
                        {"last row as uint32", Unsigned32LastRows<1>}};
  int visible = 0;
  for (std::size_t col : {kStraddle31, kStraddle31 + 1, kColsPast31 - 1, kStraddle32,
                          kStraddle32 + 1, kColsPast32 - 1}) {
    const std::vector<double> right = ColumnAsRead(m, col, Right);
    std::vector<double> resid(kRows);
    double right_sum, right_info, right_coef, right_dev;
    const double penalty = BlockPenalty(col % kDistinctCols);
    quillet_ref::PreSum(right.data(), &n, &one, o.var_w.data(), o.w.data(), &right_sum);
    quillet_ref::CalcDevBinary(right.data(), &n, &one, o.y.data(), o.mu.data(), o.eta.data(),
                               o.var_w.data(), o.w.data(), resid.data(), &penalty, &right_info,
                               &right_coef, &right_dev);
    const quillet_test::DevianceExpectation bound = quillet_test::ExpectDeviance(
        right.data(), kRows, right_coef, o.y.data(), o.eta.data(), o.w.data(), right_dev);
    ASSERT_EQ(bound.kind, quillet_test::DevClass::kFinite) << Where(col);
    for (const Wrap& w : wraps) {
      const std::vector<double> wrong = ColumnAsRead(m, col, w.offset);
      if (wrong == right) continue;  // this wrap does not reach this column
      ++visible;
      // Wrong values everywhere: every output differs.
      double sum, info, coef, dev;
      quillet_ref::PreSum(wrong.data(), &n, &one, o.var_w.data(), o.w.data(), &sum);
      quillet_ref::CalcDevBinary(wrong.data(), &n, &one, o.y.data(), o.mu.data(), o.eta.data(),
                                 o.var_w.data(), o.w.data(), resid.data(), &penalty, &info, &coef,
                                 &dev);
      EXPECT_NE(sum, right_sum) << Where(col) << ", " << w.name;
      EXPECT_NE(coef, right_coef) << Where(col) << ", " << w.name;
      std::string why;
      EXPECT_FALSE(quillet_test::DevianceAcceptable(bound, dev, &why))
          << Where(col) << ", " << w.name << ": a wrapped read's deviance " << dev
          << " passes for " << right_dev;
      // Wrong values in the deviance pass only, after right sums: the
      // deviance of the values read with the right coefficient differs too.
      double pass_dev = 0.0;
      for (std::size_t j = 0; j < kRows; ++j) {
        const double m_j = 1.0 / (std::exp(-((wrong[j] * right_coef) + o.eta[j])) + 1.0);
        pass_dev += (std::log(o.y[j] == 1.0 ? m_j : 1.0 - m_j) * -2.0) * o.w[j];
      }
      EXPECT_FALSE(quillet_test::DevianceAcceptable(bound, pass_dev, &why))
          << Where(col) << ", " << w.name << ": the deviance pass's " << pass_dev
          << " passes for " << right_dev;
    }
  }
  // Reached: the column straddling 2^31 by the whole-offset int32 wrap only
  // (it starts below 2^31); the two past it by both int32 wraps; the column
  // straddling 2^32 by all but the uint32 start (it starts below 2^32, and
  // its last rows lie past 2^32); the two past it by all seven.
  EXPECT_EQ(visible, 1 + 2 + 2 + 6 + 7 + 7);
}

}  // namespace
