// Times the scan engine against the bare library call it wraps.
//
//   engine_bench [--reps=N] [--quick] [--refits] [--passes] [--dir=/tmp]
//
// (--refits: the refits only, with a rare-variant mix first; --passes: the
// stages of a block, see run_passes.)
//
// For each shape (rows x variants, k = 3 model columns) it writes a .bed
// file of random genotypes (1% missing) into --dir, then times, interleaved
// and best of N repetitions (wall clock, the caches cold for the in-memory
// matrix, which is larger than them):
//   - calc_dev_binary on the already residualised float64 matrix, 1 and 2
//     threads (each thread one call over its half of the columns): the floor
//     the engine is measured against;
//   - the engine from the matrix in memory as float64 and as int8;
//   - the engine from the .bed file (in the page cache after the first pass);
//   - the .bed decode alone (pread and the table, no statistics);
//   - exact refits, refits per second.
// The in-memory matrix is a column subset of the file's (the first columns,
// up to 800 MB of doubles), which is enough to be out of cache.
#include <quillet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "column.h"
#include "engine_support.h"
#include "quillet/engine.h"

using Clock = std::chrono::steady_clock;

namespace {

// A .bed file of random genotypes, allele frequencies uniform on
// [f_lo, f_hi], 1% missing.
void write_bed(const std::string& path, std::size_t n, std::size_t p, std::uint64_t seed,
               double f_lo = 0.05, double f_hi = 0.5) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const unsigned char magic[3] = {0x6c, 0x1b, 0x01};
  f.write(reinterpret_cast<const char*>(magic), 3);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  const std::size_t bpv = (n + 3) / 4;
  std::vector<unsigned char> buf(bpv);
  for (std::size_t j = 0; j < p; ++j) {
    const double fr = f_lo + (f_hi - f_lo) * u(rng);
    const std::uint64_t t1 = static_cast<std::uint64_t>(fr * 18446744073709551615.0);
    std::fill(buf.begin(), buf.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned a = rng() < t1, b = rng() < t1;
      unsigned code = a + b == 2 ? 0u : a + b == 1 ? 2u : 3u;
      if (rng() % 100 == 0) code = 1;
      buf[i / 4] |= static_cast<unsigned char>(code << (2 * (i % 4)));
    }
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(bpv));
  }
}

// The arrays a refit writes, for c columns.
struct RefitArrays {
  explicit RefitArrays(std::size_t c) : beta(c), se(c), dev(c), it(c), status(c) {}
  qe::RefitOutputs view() {
    qe::RefitOutputs o;
    o.beta = beta.data();
    o.se = se.data();
    o.deviance = dev.data();
    o.iterations = it.data();
    o.status = status.data();
    return o;
  }
  std::vector<double> beta, se, dev;
  std::vector<std::int32_t> it;
  std::vector<qe::RefitStatus> status;
};

// Evicts the caches by streaming through a buffer larger than them.
void evict() {
  static std::vector<char> junk(std::size_t{1} << 30, 1);
  volatile char sink = 0;
  for (std::size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<char>(junk[i] + 1);
  sink = junk[12345];
  (void)sink;
}

template <class F>
double seconds(F f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Row {
  std::string name;
  double entries = 0;
  double best = 1e300;
};

void bare_call(const std::vector<double>& x, const engine_test::TestModel& m, std::size_t p, int threads,
               const std::vector<double>& pen, std::vector<double>& info, std::vector<double>& coef,
               std::vector<double>& dev) {
  std::vector<std::thread> pool;
  const std::size_t n = m.n;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::size_t a = p * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
      const std::size_t b = p * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
      std::vector<double> resid(n);
      const auto n32 = static_cast<std::int32_t>(n), p32 = static_cast<std::int32_t>(b - a);
      calc_dev_binary(x.data() + a * n, &n32, &p32, m.y.data(), m.mu.data(), m.eta.data(),
                      m.var_w.data(), m.w.data(), resid.data(), pen.data() + a, info.data() + a,
                      coef.data() + a, dev.data() + a);
    });
  }
  for (auto& t : pool) t.join();
}

void run_shape(std::size_t n, std::size_t p, int reps, const std::string& dir, bool scans) {
  const std::size_t k = 3;
  const std::string bed = dir + "/quillet_engine_bench_" + std::to_string(n) + "x" + std::to_string(p) + ".bed";
  std::printf("\n== %zu samples x %zu variants, k = %zu (%s)\n", n, p, k, bed.c_str());
  {
    std::ifstream probe(bed, std::ios::binary | std::ios::ate);
    const auto want = static_cast<std::streamoff>(3 + (n + 3) / 4 * p);
    if (!probe || probe.tellg() != want) {
      const double s = seconds([&] { write_bed(bed, n, p, 7); });
      std::printf("wrote the .bed file in %.1f s\n", s);
    }
  }
  // Every row used, unit weights: the common case of a scan.
  const engine_test::TestModel m = engine_test::make_model(n, k, 11, 0.0, true);
  const qe::Model model = m.view();
  auto file = qe::open_bed(bed, n, p);
  // The in-memory subset: the first columns, at most 800 MB of doubles.
  const std::size_t pm = std::min(p, (std::size_t{800} << 20) / (8 * n));
  std::vector<double> x(n * pm);
  file->reader()->read(0, pm, x.data(), n);
  std::vector<std::int8_t> x8(n * pm);
  std::vector<double> xr(n * pm);
  {
    // int8 has no missing marker: the mean-filled values would not be
    // integers, so the int8 copy holds the calls with missing ones as 0.
    for (std::size_t i = 0; i < x.size(); ++i) x8[i] = std::isnan(x[i]) ? 0 : static_cast<std::int8_t>(x[i]);
    qe::read_columns(*file, model, [&] {
      std::vector<std::size_t> c(pm);
      for (std::size_t j = 0; j < pm; ++j) c[j] = j;
      return c;
    }(), xr.data());
    // read_columns gives x_f; residualise as the engine does for the floor.
    for (std::size_t j = 0; j < pm; ++j) {
      double* col = xr.data() + j * n;
      for (std::size_t l = 0; l < k; ++l) {
        const double* b = m.basis.data() + l * n;
        double d = 0;
        for (std::size_t i = 0; i < n; ++i) d += m.var_w[i] * b[i] * col[i];
        for (std::size_t i = 0; i < n; ++i) col[i] -= b[i] * d;
      }
    }
  }
  auto mem64 = qe::array_source(x.data(), qe::DType::float64, n, pm, 1, static_cast<std::ptrdiff_t>(n));
  auto mem8 = qe::array_source(x8.data(), qe::DType::int8, n, pm, 1, static_cast<std::ptrdiff_t>(n));
  std::vector<double> pen(p, 1.0), info(p), coef(p), dev(p);
  qe::ScanOutputs out;
  out.info = info.data();
  out.coef = coef.data();
  out.dev = dev.data();
  std::vector<double> im(p), mean(p), xmax(p), t3(p), t4(p), cs(p), ct(p);
  std::vector<std::int64_t> nm(p), cn(p), ctn(p);
  out.info_model = im.data();
  out.mean = mean.data();
  out.xmax = xmax.data();
  out.t3 = t3.data();
  out.t4 = t4.data();
  out.case_sum = cs.data();
  out.control_sum = ct.data();
  out.n_missing = nm.data();
  out.case_n = cn.data();
  out.control_n = ctn.data();
  auto engine = [&](const qe::Source& s, std::size_t cols, int threads) {
    qe::ScanOptions o;
    o.threads = threads;
    qe::scan(s, model, pen.data(), {{0, cols}}, out, o);
  };
  auto decode = [&](int threads) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        auto r = file->reader();
        const std::size_t width = qe::default_block_columns(n);
        std::vector<double> buf(n * width);
        const std::size_t a = p * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
        const std::size_t b = p * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
        for (std::size_t j = a; j < b; j += width) r->read(j, std::min(width, b - j), buf.data(), n);
      });
    }
    for (auto& t : pool) t.join();
  };
  const double in_mem = static_cast<double>(n) * static_cast<double>(pm);
  const double in_file = static_cast<double>(n) * static_cast<double>(p);
  std::vector<Row> rows = {
      {"library call, residualised f64, 1 thread", in_mem},
      {"library call, residualised f64, 2 threads", in_mem},
      {"engine from memory, float64, 2 threads", in_mem},
      {"engine from memory, int8, 2 threads", in_mem},
      {"engine from .bed, 2 threads", in_file},
      {"engine from .bed, 1 thread", in_file},
      {".bed decode alone, 2 threads", in_file},
  };
  for (int rep = 0; scans && rep < reps; ++rep) {
    evict();
    rows[0].best = std::min(rows[0].best, seconds([&] { bare_call(xr, m, pm, 1, pen, info, coef, dev); }));
    evict();
    rows[1].best = std::min(rows[1].best, seconds([&] { bare_call(xr, m, pm, 2, pen, info, coef, dev); }));
    evict();
    rows[2].best = std::min(rows[2].best, seconds([&] { engine(*mem64, pm, 2); }));
    evict();
    rows[3].best = std::min(rows[3].best, seconds([&] { engine(*mem8, pm, 2); }));
    rows[4].best = std::min(rows[4].best, seconds([&] { engine(*file, p, 2); }));
    if (rep == 0 || reps <= 3) rows[5].best = std::min(rows[5].best, seconds([&] { engine(*file, p, 1); }));
    rows[6].best = std::min(rows[6].best, seconds([&] { decode(2); }));
  }
  const double floor2 = rows[1].best / rows[1].entries;
  for (const auto& r : scans ? rows : std::vector<Row>{}) {
    const double ns = r.best / r.entries * 1e9;
    std::printf("%-46s %7.3f ns/genotype  %5.2fx the 2-thread library call  (best %.3f s)\n",
                r.name.c_str(), ns, (r.best / r.entries) / floor2, r.best);
  }

  // Refits: a spread of columns, converged fits of the model plus each.
  const std::size_t nref = std::min<std::size_t>(p, 4000);
  std::vector<std::size_t> cols(nref);
  for (std::size_t c = 0; c < nref; ++c) cols[c] = c * (p / nref);
  RefitArrays arrays(nref);
  const qe::RefitOutputs ro = arrays.view();
  const std::vector<std::int32_t>& it = arrays.it;
  for (int threads : {1, 2}) {
    double best = 1e300;
    for (int rep = 0; rep < reps; ++rep) {
      qe::RefitOptions o;
      o.threads = threads;
      best = std::min(best, seconds([&] { qe::refit(*file, model, cols, ro, o); }));
    }
    double iters = 0;
    for (auto v : it) iters += v;
    std::printf("refits, %d thread%s: %.0f per second (%.1f us each, %.2f iterations on average)\n",
                threads, threads > 1 ? "s" : "", static_cast<double>(nref) / best,
                best / static_cast<double>(nref) * 1e6 * threads, iters / static_cast<double>(nref));
  }
}

// Each stage of a scan block alone, one thread (pin it: taskset -c 1): the
// .bed decode, the column passes (counts and projections; fill, residual and
// moments) and the library call, each block's best of N summed over the
// blocks of the first columns of the file. Shows where a block's time goes.
void run_passes(std::size_t n, std::size_t p, int reps, const std::string& dir) {
  namespace d = quillet::engine::detail;
  const std::size_t k = 3;
  const std::string bed = dir + "/quillet_engine_bench_" + std::to_string(n) + "x" + std::to_string(p) + ".bed";
  {
    std::ifstream probe(bed, std::ios::binary | std::ios::ate);
    const auto want = static_cast<std::streamoff>(3 + (n + 3) / 4 * p);
    if (!probe || probe.tellg() != want) write_bed(bed, n, p, 7);
  }
  const engine_test::TestModel m = engine_test::make_model(n, k, 11, 0.0, true);
  const qe::Model model = m.view();
  auto file = qe::open_bed(bed, n, p);
  auto reader = file->reader();
  const d::ModelRows rows(model);
  const char* env_width = std::getenv("QUILLET_BENCH_BLOCK");
  const std::size_t width = env_width ? std::strtoul(env_width, nullptr, 10) : qe::default_block_columns(n);
  const std::size_t cols = std::min<std::size_t>(p, 2048) / width * width;
  std::vector<double> block(n * width), resid(n), pen(width, 1.0), info(width), coef(width), dev(width);
  d::ColumnPasses passes(rows, width);
  // The machine is shared: each stage of each block is timed `reps` times in
  // turn and its best kept, so a stage's figure is the sum of its quiet
  // moments, not the average of the others' load.
  double best[4] = {0, 0, 0, 0};
  for (std::size_t a = 0; a < cols; a += width) {
    double t[4] = {1e300, 1e300, 1e300, 1e300};
    for (int rep = 0; rep < reps; ++rep) {
      t[0] = std::min(t[0], seconds([&] { reader->read(a, width, block.data(), n); }));
      t[1] = std::min(t[1], seconds([&] { passes.count(block.data(), a, width, qe::Missing::mean, *reader, bed, true); }));
      t[2] = std::min(t[2], seconds([&] { passes.residualise(block.data()); }));
      t[3] = std::min(t[3], seconds([&] {
        const auto n32 = static_cast<std::int32_t>(n), p32 = static_cast<std::int32_t>(width);
        calc_dev_binary(block.data(), &n32, &p32, m.y.data(), m.mu.data(), m.eta.data(), m.var_w.data(),
                        m.w.data(), resid.data(), pen.data(), info.data(), coef.data(), dev.data());
      }));
    }
    for (int i = 0; i < 4; ++i) best[i] += t[i];
  }
  const double entries = static_cast<double>(n) * static_cast<double>(cols);
  const char* names[4] = {".bed decode", "counts and projections", "residual and moments",
                          "library call"};
  std::printf("\n== stages of a block alone, %zu samples, blocks of %zu columns, one thread\n", n, width);
  for (int i = 0; i < 4; ++i) {
    std::printf("%-28s %7.3f ns/genotype  %5.2fx the library call\n", names[i],
                best[i] / entries * 1e9, best[i] / best[3]);
  }
}

// Refits per second on a rare-variant column mix: n samples, about 3% cases
// (intercept -3.6, two covariates; the model at its maximum likelihood),
// variants of frequencies 0.002 to 0.05;
// most such columns are separated (every carrier a control) and the rest
// converge. Prints the mix of outcomes with the rate.
void run_rare_refits(std::size_t n, std::size_t p, int reps, const std::string& dir) {
  const std::string bed = dir + "/quillet_engine_bench_rare_" + std::to_string(n) + "x" + std::to_string(p) + ".bed";
  write_bed(bed, n, p, 5, 0.002, 0.05);
  engine_test::TestModel m = engine_test::make_model(n, 3, 13, 0.0, true, -3.6);
  engine_test::fit_to_maximum(m);  // as a selection step's model is
  double cases = 0;
  for (double v : m.y) cases += v;
  auto file = qe::open_bed(bed, n, p);
  std::vector<std::size_t> cols(p);
  for (std::size_t j = 0; j < p; ++j) cols[j] = j;
  RefitArrays arrays(p);
  const qe::RefitOutputs ro = arrays.view();
  const std::vector<std::int32_t>& it = arrays.it;
  const std::vector<qe::RefitStatus>& status = arrays.status;
  double best = 1e300;
  for (int rep = 0; rep < reps; ++rep) {
    best = std::min(best, seconds([&] { qe::refit(*file, m.view(), cols, ro, {}); }));
  }
  std::size_t counts[4] = {0, 0, 0, 0};
  double iters[4] = {0, 0, 0, 0};
  for (std::size_t j = 0; j < p; ++j) {
    const auto s = static_cast<std::size_t>(status[j]);
    ++counts[s];
    iters[s] += it[j];
  }
  std::printf("\n== rare-variant refits, %zu samples (%.1f%% cases), %zu variants, 1 thread\n", n,
              100.0 * cases / static_cast<double>(n), p);
  std::printf("%.0f refits per second (%.1f us each)\n", static_cast<double>(p) / best,
              best / static_cast<double>(p) * 1e6);
  const char* names[3] = {"converged", "not converged", "separated"};
  for (int s = 0; s < 3; ++s) {
    if (counts[s] == 0) continue;
    std::printf("  %-14s %6zu columns, %.1f iterations on average\n", names[s], counts[s],
                iters[s] / static_cast<double>(counts[s]));
  }
  // The carrier bound: with skip_below at the best exact improvement (what a
  // selection step knows once it has fitted the best candidate), how many
  // columns still need their fit, and what the call costs then.
  double top = 0;
  for (std::size_t j = 0; j < p; ++j) {
    if (!std::isnan(arrays.dev[j])) top = std::max(top, m.deviance - arrays.dev[j]);
  }
  std::vector<double> bound(p);
  qe::RefitOutputs bo = arrays.view();
  bo.bound = bound.data();
  qe::RefitOptions skip;
  skip.skip_below = top;
  double best_skip = 1e300;
  for (int rep = 0; rep < reps; ++rep) {
    best_skip = std::min(best_skip, seconds([&] { qe::refit(*file, m.view(), cols, bo, skip); }));
  }
  std::size_t fitted = 0;
  for (std::size_t j = 0; j < p; ++j) fitted += status[j] != qe::RefitStatus::bounded;
  std::printf("skip_below = the best improvement (%.2f): %zu of %zu columns fitted, the call "
              "%.1f us a column (%.1fx faster)\n",
              top, fitted, p, best_skip / static_cast<double>(p) * 1e6, best / best_skip);
  std::remove(bed.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  bool quick = false, scans = true, passes = false;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--reps=", 0) == 0) {
      reps = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--refits") {
      scans = false;
    } else if (a == "--passes") {
      passes = true;
    } else if (a.rfind("--dir=", 0) == 0) {
      dir = a.substr(6);
    } else {
      std::fprintf(stderr, "usage: engine_bench [--reps=N] [--quick] [--refits] [--passes] [--dir=DIR]\n");
      return 2;
    }
  }
  std::printf("engine_bench: best of %d, wall clock; %u hardware threads\n", reps,
              std::thread::hardware_concurrency());
  if (passes) {
    run_passes(5000, 50000, reps, dir);
    run_passes(10000, 100000, reps, dir);
    return 0;
  }
  if (!scans) run_rare_refits(5000, quick ? 500 : 2000, reps, dir);
  if (quick) {
    run_shape(2000, 20000, reps, dir, scans);
  } else {
    run_shape(10000, 100000, reps, dir, scans);
    run_shape(5000, 50000, reps, dir, scans);
  }
  return 0;
}
