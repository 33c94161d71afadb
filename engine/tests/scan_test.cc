// The scan against the definition (residualised in long double, then scored
// by the library), bit for bit against the library on the engine's own
// residuals, and the same bits whatever the threads, blocks, ranges and
// source; cancellation and errors from the workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "column.h"
#include "engine_support.h"

using namespace engine_test;

namespace {

// Every output of a scan, sized for p columns, NaN / -1 where not written.
struct Outputs {
  // The NaN and -1 fills mark entries the scan never wrote. A written count cannot be -1, but a
  // written statistic can be NaN when a column has nothing present, so NaN alone proves "not
  // written" only for columns that hold data.
  explicit Outputs(std::size_t p)
      : info(p, kNaN), coef(p, kNaN), dev(p, kNaN), info_model(p, kNaN), mean(p, kNaN),
        xmax(p, kNaN), t3(p, kNaN), t4(p, kNaN), case_sum(p, kNaN), control_sum(p, kNaN),
        n_missing(p, -1), case_n(p, -1), control_n(p, -1) {}
  // The view holds raw pointers into this object's vectors, so it is good only while the object
  // lives and no vector is resized.
  qe::ScanOutputs view() {
    qe::ScanOutputs o;
    o.info = info.data();
    o.coef = coef.data();
    o.dev = dev.data();
    o.info_model = info_model.data();
    o.mean = mean.data();
    o.xmax = xmax.data();
    o.t3 = t3.data();
    o.t4 = t4.data();
    o.case_sum = case_sum.data();
    o.control_sum = control_sum.data();
    o.n_missing = n_missing.data();
    o.case_n = case_n.data();
    o.control_n = control_n.data();
    return o;
  }
  // The order here must match the names array in expect_same_outputs, which labels a mismatch by
  // its position in this list.
  std::vector<std::vector<double>*> doubles() {
    return {&info, &coef, &dev, &info_model, &mean, &xmax, &t3, &t4, &case_sum, &control_sum};
  }
  std::vector<double> info, coef, dev, info_model, mean, xmax, t3, t4, case_sum, control_sum;
  std::vector<std::int64_t> n_missing, case_n, control_n;
};

void expect_same_outputs(Outputs& a, Outputs& b, const std::string& what) {
  auto da = a.doubles(), db = b.doubles();
  const char* names[] = {"info", "coef", "dev", "info_model", "mean", "xmax", "t3", "t4",
                         "case_sum", "control_sum"};
  for (std::size_t f = 0; f < da.size(); ++f) {
    for (std::size_t j = 0; j < da[f]->size(); ++j) {
      // ASSERT leaves only this function, at the first differing entry, so one bad column does not
      // print thousands of lines; the count checks below are then skipped and the calling test
      // carries on.
      ASSERT_TRUE(same_bits((*da[f])[j], (*db[f])[j]))
          << what << ": " << names[f] << "[" << j << "] " << (*da[f])[j] << " vs " << (*db[f])[j];
    }
  }
  EXPECT_EQ(a.n_missing, b.n_missing) << what;
  EXPECT_EQ(a.case_n, b.case_n) << what;
  EXPECT_EQ(a.control_n, b.control_n) << what;
}

Outputs run(const qe::Source& src, const TestModel& m, const std::vector<double>& pen,
            const std::vector<qe::ColumnRange>& ranges, int threads, std::size_t block,
            qe::Missing missing = qe::Missing::mean) {
  // Sized for every column of the source, whatever the ranges, because results are stored at the
  // column's index in the source. Columns outside the ranges keep their fill values.
  Outputs out(src.columns());
  qe::ScanOptions o;
  o.threads = threads;
  o.block_columns = block;
  o.missing = missing;
  qe::scan(src, m.view(), pen.data(), ranges, out.view(), o);
  return out;
}

TEST(Scan, MatchesTheDefinition) {
  const std::size_t n = 203, p = 37;
  for (std::size_t k : {0u, 1u, 3u, 6u}) {
   for (double unused : {0.05, 0.0}) {
    SCOPED_TRACE("k = " + std::to_string(k) + ", unused rows " + std::to_string(unused));
    auto m = make_model(n, k, 21 + k, unused);
    auto x = genotypes(n, p, 0.05, 22);
    auto pen = penalties(p);
    auto src = column_major(x, n, p);
    // 37 columns in blocks of 5 give seven full blocks and one of two columns, shared by two
    // threads.
    Outputs out = run(*src, m, pen, {{0, p}}, 2, 5);
    std::vector<double> xr(n * p);
    std::vector<long double> im(p);
    for (std::size_t j = 0; j < p; ++j) {
      // Yields the residual of column j and, through the last argument, the model information that
      // info_model is checked against.
      auto r = reference_residual(m, x.data() + j * n, &im[j]);
      std::copy(r.begin(), r.end(), xr.begin() + static_cast<std::ptrdiff_t>(j * n));
    }
    Scored want = library_scores(m, xr, p, pen.data());
    for (std::size_t j = 0; j < p; ++j) {
      const double* col = x.data() + j * n;
      long double sum = 0, cs = 0, t3 = 0, t4 = 0, xmax = 0;
      std::int64_t count = 0, miss = 0, cn = 0;
      for (std::size_t i = 0; i < n; ++i) {
        // Rows without positive weight count nowhere, neither as present nor as missing. The
        // negated test also skips a NaN weight.
        if (!(m.w[i] > 0)) continue;
        if (std::isnan(col[i])) {
          ++miss;
          continue;
        }
        sum += col[i];
        ++count;
        // Only cases are tallied. The control figures follow by subtraction, as sum - cs and count
        // - cn, so a missing entry falls in neither group.
        if (m.y[i] == 1) {
          cs += col[i];
          ++cn;
        }
      }
      // This loop runs over residuals, not raw values, so it has no test for missing entries.
      // Unused rows drop out of t3 and t4 through a zero weight, but a maximum has no such factor
      // and needs the explicit test on w.
      for (std::size_t i = 0; i < n; ++i) {
        const long double v = xr[j * n + i];
        const long double ww = (long double)m.w[i] * m.var_w[i], mu = m.mu[i];
        // Multiplied by mu(1 - mu), the factor 1 - 2mu gives the third central moment of a 0/1
        // variable with mean mu, and (1 - mu)^3 + mu^3 in the next line gives the fourth. For mu =
        // 0.25 the factors are 0.5 and 0.4375, and the moments 0.09375 and about 0.082.
        t3 += ww * (1 - 2 * mu) * v * v * v;
        t4 += ww * ((1 - mu) * (1 - mu) * (1 - mu) + mu * mu * mu) * v * v * v * v;
        if (m.w[i] > 0) xmax = std::max(xmax, std::fabs(v));
      }
      EXPECT_LT(relative(out.info[j], want.info[j]), 1e-12) << j;
      EXPECT_LT(relative(out.coef[j], want.coef[j]), 1e-12) << j;
      EXPECT_LT(relative(out.dev[j], want.dev[j]), 1e-12) << j;
      // With k = 0 the model information is not compared.
      if (k > 0) {
        EXPECT_LT(relative(out.info_model[j], im[j]), 1e-12) << j;
      }
      EXPECT_LT(relative(out.mean[j], sum / count), 1e-14) << j;
      EXPECT_EQ(out.n_missing[j], miss);
      EXPECT_EQ(out.case_n[j], cn);
      EXPECT_EQ(out.control_n[j], count - cn);
      EXPECT_LT(relative(out.case_sum[j], cs), 1e-15);
      EXPECT_LT(relative(out.control_sum[j], sum - cs), 1e-15);
      EXPECT_LT(relative(out.xmax[j], xmax), 1e-10) << j;
      // t3 sums cubes of both signs, which can cancel and leave a small total with a larger
      // relative error, hence a looser bound than for t4, whose powers of v are all even.
      EXPECT_LT(relative(out.t3[j], t3), 1e-8) << j;
      EXPECT_LT(relative(out.t4[j], t4), 1e-10) << j;
    }
   }
  }
}

TEST(Scan, ScoresBitForBitWhatTheLibraryGivesForItsResiduals) {
  Problem t(150, 23, 3, 0.1, 31);
  const std::size_t p = t.p;
  auto& m = t.m;
  Outputs out = run(*t.src, m, t.pen, {{0, p}}, 1, 0);
  // The engine's own column passes, then one library call on all columns.
  namespace d = quillet::engine::detail;
  const auto model = m.view();
  d::ModelRows rows(model);
  auto reader = t.src->reader();
  // A copy, because the passes below work in place: count runs on the raw columns, residualise
  // then turns what it leaves into residuals, and t.x stays as it was. The two calls cannot be
  // swapped.
  std::vector<double> xr = t.x;
  d::ColumnPasses passes(rows, p);
  passes.count(xr.data(), 0, p, qe::Missing::mean, *reader, "x", true);
  passes.residualise(xr.data());
  Scored lib = library_scores(m, xr, p, t.pen.data());
  for (std::size_t j = 0; j < p; ++j) {
    // Exact equality is possible here because both sides score the same residual bits. The test
    // above scores residuals from a separate long double computation and so needs tolerances.
    EXPECT_TRUE(same_bits(out.info[j], lib.info[j])) << j;
    EXPECT_TRUE(same_bits(out.coef[j], lib.coef[j])) << j;
    EXPECT_TRUE(same_bits(out.dev[j], lib.dev[j])) << j;
  }
}

// The same matrix through every source, with and without a subset of rows.
struct Sources {
  // Takes x column by column and writes each file up front, so that open can be called repeatedly
  // with different subsets. The files belong to the TempFile members, so this object should
  // outlive the sources opened from it.
  Sources(const std::vector<double>& x, std::size_t n, std::size_t p, bool integral)
      : f32(x.begin(), x.end()), rowmajor(n * p), bed("s.bed"), npy_f("f.npy"), npy_c("c.npy"),
        npy_f4("f4.npy") {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < p; ++j) rowmajor[i * p + j] = x[j * n + i];
    }
    bed.write(bed_bytes(x, n, p));
    npy_f.write(npy_bytes("<f8", true, n, p, x.data(), x.size() * 8));
    npy_c.write(npy_bytes("<f8", false, n, p, rowmajor.data(), rowmajor.size() * 8));
    npy_f4.write(npy_bytes("<f4", true, n, p, f32.data(), f32.size() * 4));
    // int8 has no NaN, and converting one to it is undefined, so the caller passes integral only
    // for complete data. Otherwise i8 stays empty and open leaves that source out.
    if (integral) {
      i8.resize(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) i8[i] = static_cast<std::int8_t>(x[i]);
    }
    (void)n;
  }
  // n and p describe the full matrix, while keep picks rows from it; an empty keep means all rows.
  // The first entry is the one the test takes as its baseline.
  std::vector<std::pair<std::string, std::unique_ptr<qe::Source>>> open(
      const std::vector<double>& x, std::size_t n, std::size_t p,
      const std::vector<std::int64_t>& keep) const {
    std::vector<std::pair<std::string, std::unique_ptr<qe::Source>>> s;
    const auto ln = static_cast<std::ptrdiff_t>(n), lp = static_cast<std::ptrdiff_t>(p);
    s.emplace_back("float64 F", qe::array_source(x.data(), qe::DType::float64, n, p, 1, ln, keep));
    // The two strides count elements, not bytes: first the step between rows, then the step
    // between columns. Row-major data steps p to the next row and 1 to the next column, the
    // reverse of the column-major case above.
    s.emplace_back("float64 C", qe::array_source(rowmajor.data(), qe::DType::float64, n, p, lp, 1, keep));
    s.emplace_back("float32", qe::array_source(f32.data(), qe::DType::float32, n, p, 1, ln, keep));
    s.emplace_back("bed", qe::open_bed(bed.path(), n, p, keep));
    s.emplace_back("npy F", qe::open_npy(npy_f.path(), keep));
    s.emplace_back("npy C", qe::open_npy(npy_c.path(), keep));
    s.emplace_back("npy f4", qe::open_npy(npy_f4.path(), keep));
    if (!i8.empty()) {
      s.emplace_back("int8", qe::array_source(i8.data(), qe::DType::int8, n, p, 1, ln, keep));
    }
    return s;
  }
  std::vector<float> f32;
  std::vector<double> rowmajor;
  std::vector<std::int8_t> i8;
  TempFile bed, npy_f, npy_c, npy_f4;
};

TEST(Scan, SameBitsForAnyThreadsBlocksRangesAndSource) {
  const std::size_t full_n = 97, p = 41;
  for (double missing : {0.0, 0.08}) {
    SCOPED_TRACE(missing > 0 ? "with missing calls" : "complete");
    auto x = genotypes(full_n, p, missing, 41);
    Sources sources(x, full_n, p, missing == 0);
    // All rows, and a subset in another order (with a repeat).
    std::vector<std::vector<std::int64_t>> subsets = {{}, {}};
    // Takes the even rows downwards, 96, 94, ... 0, which is 49 rows; row 5 is then added at the
    // end, for 50 in all. The index is signed because the loop ends by going below zero.
    for (std::int64_t i = full_n - 1; i >= 0; i -= 2) subsets[1].push_back(i);
    subsets[1].push_back(5);
    for (const auto& keep : subsets) {
      // The model has one row for each kept row, 97 or 50, while the sources are still opened with
      // the full 97.
      const std::size_t n = keep.empty() ? full_n : keep.size();
      // Unused rows in the first pass, every row used in the second.
      auto m = make_model(n, 3, 42, keep.empty() ? 0.05 : 0.0);
      // A penalty per column: a column scored with another's inputs shows.
      auto pen = penalties(p);
      auto srcs = sources.open(x, full_n, p, keep);
      // The simplest layout, one thread and one column per block on the first source, is the
      // baseline that every source and layout must reproduce.
      Outputs base = run(*srcs[0].second, m, pen, {{0, p}}, 1, 1);
      struct Layout {
        int threads;
        std::size_t block;
        std::vector<qe::ColumnRange> ranges;
      };
      // Each layout's ranges must cover all 41 columns, or entries left at their fill values would
      // differ from the baseline. Their order is free: the third starts with the last columns.
      const std::vector<Layout> layouts = {
          {2, 0, {{0, p}}},
          {3, 7, {{0, p}}},              // the last block narrower than the rest
          {2, 4, {{30, p}, {0, 13}, {13, 30}}},
          {1, 1024, {{0, 1}, {1, p}}},
      };
      for (const auto& [name, src] : srcs) {
        for (const auto& l : layouts) {
          Outputs got = run(*src, m, pen, l.ranges, l.threads, l.block);
          expect_same_outputs(got, base, name + " threads " + std::to_string(l.threads) +
                                             " block " + std::to_string(l.block));
        }
      }
    }
  }
}

TEST(Scan, ColumnsOutsideTheRangesAreNotTouched) {
  // No missing calls, so a scanned column reports 0 missing and cannot be mistaken for the -1
  // fill.
  Problem t(50, 20, 2, 0.0, 51);
  const std::size_t p = t.p;
  Outputs out = run(*t.src, t.m, t.pen, {{3, 5}, {11, 12}}, 2, 1);
  for (std::size_t j = 0; j < p; ++j) {
    // Ranges are half-open: {3, 5} and {11, 12} cover columns 3, 4 and 11.
    const bool in = (j >= 3 && j < 5) || j == 11;
    EXPECT_EQ(std::isnan(out.dev[j]), !in) << j;
    EXPECT_EQ(out.n_missing[j] == -1, !in) << j;
  }
}

TEST(Scan, MissingValuesAndInfinities) {
  const std::size_t n = 30, p = 4;
  auto m = make_model(n, 2, 61, 0.0);
  auto x = genotypes(n, p, 0.0, 62);
  auto pen = penalties(p);
  x[2 * n + 17] = kNaN;
  // A NaN or an infinity in an unused row is ignored.
  m.w[5] = 0;
  m.y[5] = 0;
  // The basis has two columns of n rows each, so row 5 is at 5 and n + 5. Zeroing both keeps the
  // unused row out of the basis as well as out of the weights.
  m.basis[5] = m.basis[n + 5] = 0;
  x[3 * n + 5] = std::numeric_limits<double>::infinity();
  auto src = column_major(x, n, p);
  Outputs out = run(*src, m, pen, {{0, p}}, 1, 0);
  EXPECT_EQ(out.n_missing[2], 1);
  EXPECT_TRUE(std::isfinite(out.dev[3]));
  try {
    run(*src, m, pen, {{0, p}}, 2, 1, qe::Missing::raise);
    ADD_FAILURE() << "a missing value was accepted under Missing::raise";
  } catch (const qe::InputError& e) {
    // The message must give both column and row, counted from zero, as x[2 * n + 17] was set.
    EXPECT_NE(std::string(e.what()).find("column 2 (row 17)"), std::string::npos) << e.what();
  }
  // The source made above is not rebuilt, yet must now report this value: it reads the caller's
  // array at scan time. The float copy is made after the change so that it holds the infinity too.
  x[1 * n + 9] = -std::numeric_limits<double>::infinity();
  std::vector<float> f(x.begin(), x.end());
  auto fsrc = qe::array_source(f.data(), qe::DType::float32, n, p, 1, static_cast<std::ptrdiff_t>(n));
  // Column 2 still has its NaN, but the default policy fills it with the mean, and the infinity in
  // column 3 is in an unused row. Column 1 is therefore the only one to be refused.
  for (const qe::Source* s : {src.get(), fsrc.get()}) {
    try {
      run(*s, m, pen, {{0, p}}, 2, 1);
      ADD_FAILURE() << "an infinity was accepted";
    } catch (const qe::InputError& e) {
      EXPECT_NE(std::string(e.what()).find("column 1 (row 9)"), std::string::npos) << e.what();
    }
  }
  // A column with nothing present has a NaN mean and NaN statistics.
  std::vector<double> empty(n * 1, kNaN);
  auto esrc = qe::array_source(empty.data(), qe::DType::float64, n, 1, 1, static_cast<std::ptrdiff_t>(n));
  Outputs e = run(*esrc, m, pen, {{0, 1}}, 1, 0);
  EXPECT_TRUE(std::isnan(e.mean[0]));
  // Row 5 has zero weight and is not counted, which leaves 29 of the 30 rows missing.
  EXPECT_EQ(e.n_missing[0], static_cast<std::int64_t>(n) - 1);
}

// A source that wraps another: counts reads, can sleep in each and can
// throw at one column.
class Watched final : public qe::Source {
 public:
  // Holds only a reference to the inner source, which must outlive this one. Passing SIZE_MAX as
  // throw_at means no read throws, since first + count cannot exceed it.
  Watched(const qe::Source& inner, int sleep_ms, std::size_t throw_at)
      : inner_(inner), sleep_ms_(sleep_ms), throw_at_(throw_at) {}
  std::size_t rows() const override { return inner_.rows(); }
  std::size_t columns() const override { return inner_.columns(); }
  const std::string& name() const override { return inner_.name(); }
  std::unique_ptr<qe::Reader> reader() const override {
    // Each call wraps a fresh inner reader, so readers share nothing through this class but the
    // read counter.
    return std::make_unique<R>(*this, inner_.reader());
  }
  // Atomic because several workers and the test thread touch it at once, and mutable because
  // readers see their source as const.
  mutable std::atomic<int> reads{0};

 private:
  struct R final : qe::Reader {
    R(const Watched& w, std::unique_ptr<qe::Reader> in) : w(w), in(std::move(in)) {}
    void read(std::size_t first, std::size_t count, double* out, std::size_t ld) override {
      // Counted before the throw and the sleep, so a read that fails or is still in progress is
      // included.
      ++w.reads;
      // Throws when the block contains the chosen column: with 37, a read of columns 36 and 37
      // passes 36 <= 37 < 38 and throws.
      if (first <= w.throw_at_ && w.throw_at_ < first + count) throw qe::InputError("planted at " + std::to_string(w.throw_at_));
      std::this_thread::sleep_for(std::chrono::milliseconds(w.sleep_ms_));
      in->read(first, count, out, ld);
    }
    std::size_t source_row(std::size_t i) const override { return in->source_row(i); }
    const Watched& w;
    std::unique_ptr<qe::Reader> in;
  };
  const qe::Source& inner_;
  int sleep_ms_;
  std::size_t throw_at_;
};

TEST(Scan, CancelledFromAnotherThreadStopsWithinABlockOrTwo) {
  Problem t(40, 400, 2, 0.0, 71);
  const std::size_t p = t.p;
  auto& m = t.m;
  auto& pen = t.pen;
  // 400 reads of 5 ms on two threads take at least a second, so a cancel after ten reads arrives
  // long before the scan could finish.
  Watched src(*t.src, 5, SIZE_MAX);
  Outputs out(p);
  std::atomic<bool> cancel{false};
  int reads_at_cancel = 0;
  std::thread stopper([&] {
    while (src.reads < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The count is taken before the flag is set, so a read that begins in between uses up part of
    // the allowance checked below.
    reads_at_cancel = src.reads;
    cancel = true;
  });
  qe::ScanOptions o;
  o.threads = 2;
  o.block_columns = 1;
  o.cancel = &cancel;
  EXPECT_THROW(qe::scan(src, m.view(), pen.data(), {{0, p}}, out.view(), o), qe::Cancelled);
  // The join must come before reads_at_cancel is used, since that is a plain int written by the
  // other thread. A std::thread destroyed unjoined would also end the process.
  stopper.join();
  // Allows each of the two workers one block in hand and one more begun before it sees the flag:
  // four reads at most.
  EXPECT_LE(src.reads - reads_at_cancel, 2 * o.threads);

  // Progress is reported from the calling thread, and returning false stops.
  Watched slow(*t.src, 2, SIZE_MAX);
  std::vector<std::size_t> seen;
  const auto caller = std::this_thread::get_id();
  // The flag is still true from the first half and would stop this scan before the callback had
  // its say.
  o.cancel = nullptr;
  o.progress_interval_ms = 10;
  o.progress = [&](std::size_t done) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.push_back(done);
    return done < 50;
  };
  EXPECT_THROW(qe::scan(slow, m.view(), pen.data(), {{0, p}}, out.view(), o), qe::Cancelled);
  ASSERT_FALSE(seen.empty());
  // One column per block means one read per column, so fewer than 400 reads shows that the scan
  // stopped early.
  EXPECT_LT(slow.reads, static_cast<int>(p));
}

TEST(Scan, AWorkersExceptionReachesTheCaller) {
  Problem t(40, 100, 2, 0.0, 81);
  const std::size_t p = t.p;
  auto& m = t.m;
  auto& pen = t.pen;
  Watched src(*t.src, 0, 37);
  Outputs out(p);
  qe::ScanOptions o;
  o.threads = 3;
  o.block_columns = 2;
  try {
    qe::scan(src, m.view(), pen.data(), {{0, p}}, out.view(), o);
    ADD_FAILURE() << "no exception";
  } catch (const qe::InputError& e) {
    // The whole text is compared, so the worker's exception must arrive with its type and message
    // unchanged.
    EXPECT_STREQ(e.what(), "planted at 37");
  }
  // And one thrown by the progress callback, on the calling thread.
  o.progress_interval_ms = 1;
  Watched slow(*t.src, 3, SIZE_MAX);
  // The return type has to be spelled out: a body that only throws would be deduced as void, not
  // bool.
  o.progress = [](std::size_t) -> bool { throw std::runtime_error("from progress"); };
  EXPECT_THROW(qe::scan(slow, m.view(), pen.data(), {{0, p}}, out.view(), o), std::runtime_error);
}

TEST(Scan, RefusesBrokenArguments) {
  Problem t(10, 5, 1, 0.0, 91);
  const std::size_t n = t.n, p = t.p;
  auto& m = t.m;
  auto& pen = t.pen;
  auto& src = t.src;
  Outputs out(p);
  qe::ScanOptions o;
  // The range ends at 6 but the source has 5 columns.
  EXPECT_THROW(qe::scan(*src, m.view(), pen.data(), {{2, 6}}, out.view(), o), std::out_of_range);
  auto other = make_model(n + 1, 1, 91);
  EXPECT_THROW(qe::scan(*src, other.view(), pen.data(), {{0, p}}, out.view(), o), std::invalid_argument);
  // Set last because o is reused: the two checks above must fail for their own reasons, not for
  // the thread count.
  o.threads = 0;
  EXPECT_THROW(qe::scan(*src, m.view(), pen.data(), {{0, p}}, out.view(), o), std::invalid_argument);
}

TEST(ReadColumns, GivesTheFilledColumns) {
  Problem t(25, 6, 2, 0.2, 95);
  const std::size_t n = t.n;
  const auto& m = t.m;
  const auto& x = t.x;
  std::vector<double> got(n * 2);
  // Columns come out in the order asked for, so the first n entries are column 4 and the next n
  // are column 1.
  qe::read_columns(*t.src, m.view(), {4, 1}, got.data());
  for (std::size_t c = 0; c < 2; ++c) {
    const std::size_t j = c == 0 ? 4 : 1;
    double sum = 0;
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The mean covers only used rows with a value, the same rows that the scan counts as
      // present.
      if (m.w[i] > 0 && !std::isnan(x[j * n + i])) sum += x[j * n + i], ++count;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double v = x[j * n + i];
      // The weight is tested first: an unused row becomes 0 even if its value is missing, and only
      // a used row takes the mean.
      const double want = !(m.w[i] > 0) ? 0.0 : std::isnan(v) ? sum / count : v;
      EXPECT_NEAR(got[c * n + i], want, 1e-14) << c << "," << i;
    }
  }
}

}  // namespace
