// quillet_bench: times pre_sum and calc_dev_binary against the straightforward
// scalar loop (tests/support/reference.h, compiled here for the baseline CPU),
// for every target this CPU runs, in both kernel variants, and through the
// exported entry points; then the deviance phase alone against a Highway peer;
// and a memory-bandwidth reference for the out-of-cache workloads.
//
// Method: every variant of one workload is timed in the same repetition, in a
// rotating order, and the best (minimum) over the repetitions is kept, so that
// the ratios come from measurements taken side by side. Buffers are page-
// touched on allocation. Out-of-cache workloads are flushed from every cache
// level before each timed call; the in-cache and tiny ones are warmed and
// timed over batches of calls.
//
// Run with --help for the options. Instruction counts: --count (under
// valgrind's callgrind) and --step-count (a ptrace single-step counter, for
// code that valgrind cannot run, such as AVX-512); see bench/instructions.sh.
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QUILLET_BENCH_TOGGLE_CALLGRIND() CALLGRIND_TOGGLE_COLLECT
#else
#define QUILLET_BENCH_TOGGLE_CALLGRIND() ((void)0)
#endif

#include "bench_util.h"
#include "kernels.h"
#include "phase4.h"
#include "quillet.h"
#include "reference.h"

namespace quillet_bench {

// ------------------------------------------------------------------ loops

// Phase 4 of the straightforward loop, given coef: the reference's own
// deviance loop, kept out of line so that it is timed as a call.
__attribute__((noinline)) void Phase4Loop(const double* x, std::size_t n, std::size_t p,
                                          const double* coef, const double* y,
                                          const double* eta, const double* w, double* dev) {
  quillet_ref::Deviance(x, static_cast<std::int64_t>(n), static_cast<std::int64_t>(p), y, eta, w,
                        coef, dev);
}

namespace {

// Out of line, so that the straightforward loop is timed as a call like every
// other variant and the compiler cannot fold repeated calls together.
__attribute__((noinline)) void LoopPreSum(const double* x, const std::int32_t* n,
                                          const std::int32_t* p, const double* var_w,
                                          const double* w, double* sums) {
  quillet_ref::PreSum(x, n, p, var_w, w, sums);
}

__attribute__((noinline)) void LoopCalcDevBinary(const double* x, const std::int32_t* n,
                                                 const std::int32_t* p, const double* y,
                                                 const double* mu, const double* eta,
                                                 const double* var_w, const double* w,
                                                 double* resid_w, const double* penalty,
                                                 double* info, double* coef, double* dev) {
  quillet_ref::CalcDevBinary(x, n, p, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
}

// ------------------------------------------------------------------ options

struct Options {
  int reps = 5;
  std::vector<std::string> workloads;  // empty: all
  std::string tsv;
  double sample_ms = 4;  // length of one timed batch of a warm workload
  int warm_samples = 4;   // samples per repetition of a warm workload
  bool wall_clock = false;
  bool phase4 = true;
  bool bandwidth = true;
  // Instruction-count modes.
  std::string count;       // under callgrind
  std::string step_count;  // ptrace single-stepping
  int count_cols = 0;      // columns of the counted workload (0: all)
};

const char* const kUsage =
    "usage: quillet_bench [options]\n"
    "  --workloads=LIST   comma-separated subset of W1,W2,W3,W4,W5,T1,T2 (default: all;\n"
    "                     'none' leaves just the bandwidth reference)\n"
    "  --reps=N           repetitions; the best of N is reported (default 5)\n"
    "  --quick            --reps=2 --workloads=W4,W5,T1,T2 (well under a minute)\n"
    "  --sample-ms=MS     length of one timed batch for warm workloads (default 4); each\n"
    "                     repetition takes 4 such samples of every variant\n"
    "  --wall-clock       time with the monotonic clock instead of the thread's CPU time\n"
    "  --no-phase4        skip the deviance-phase comparison with Highway\n"
    "  --no-bandwidth     skip the memory-bandwidth reference\n"
    "  --tsv=FILE         also write the table as tab-separated values\n"
    "  --count=KEY        run KEY once between callgrind toggles (valgrind --tool=callgrind\n"
    "                     --collect-atstart=no); KEY is listed by --count=list\n"
    "  --step-count=KEY   count KEY's instructions by ptrace single-stepping\n"
    "  --count-cols=P     columns to use in the counted run (default: the workload's)\n";

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* prefix, std::string* out) {
      const std::size_t len = std::strlen(prefix);
      if (a.compare(0, len, prefix) != 0) return false;
      *out = a.substr(len);
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--quick") {
      o->reps = 2;
      o->workloads = {"W4", "W5", "T1", "T2"};
    } else if (value("--reps=", &v)) {
      o->reps = std::max(1, std::atoi(v.c_str()));
    } else if (value("--workloads=", &v)) {
      o->workloads.clear();
      std::size_t start = 0;
      while (start <= v.size()) {
        const std::size_t comma = v.find(',', start);
        const std::string name = v.substr(start, comma == std::string::npos ? v.npos : comma - start);
        if (!name.empty()) o->workloads.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (value("--sample-ms=", &v)) {
      o->sample_ms = std::max(1.0, std::atof(v.c_str()));
    } else if (a == "--wall-clock") {
      o->wall_clock = true;
    } else if (a == "--no-phase4") {
      o->phase4 = false;
    } else if (a == "--no-bandwidth") {
      o->bandwidth = false;
    } else if (value("--tsv=", &v)) {
      o->tsv = v;
    } else if (value("--count=", &v)) {
      o->count = v;
    } else if (value("--step-count=", &v)) {
      o->step_count = v;
    } else if (value("--count-cols=", &v)) {
      o->count_cols = std::max(1, std::atoi(v.c_str()));
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", argv[i], kUsage);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- workloads

enum class XKind { kGauss, kGenotype };

struct WorkloadShape {
  const char* name;
  std::int32_t n, p;
  XKind kind;
  bool cold;  // bigger than the caches: flushed before every timed call
  bool tiny;  // timed over many calls
  const char* what;
};

const WorkloadShape kShapes[] = {
    {"W1", 10000, 2000, XKind::kGauss, true, false, "Gaussian x"},
    {"W2", 10000, 2000, XKind::kGenotype, true, false, "genotype x in {0,1,2}, ~70% zeros"},
    {"W3", 100, 100000, XKind::kGauss, true, false, "Gaussian x, short columns"},
    {"W4", 1000000, 16, XKind::kGauss, true, false, "Gaussian x, long columns"},
    {"W5", 1000, 200, XKind::kGauss, false, false, "Gaussian x, in cache"},
    {"T1", 8, 4, XKind::kGauss, false, true, "tiny"},
    {"T2", 1, 1, XKind::kGauss, false, true, "tiny"},
};

struct Workload {
  const WorkloadShape* shape;
  std::int32_t n, p;
  Buffer x, y, mu, eta, var_w, w, penalty;
  // The straightforward loop's results: the oracle of every check.
  Buffer ref_sums, ref_resid, ref_info, ref_coef, ref_dev;

  std::size_t entries() const { return static_cast<std::size_t>(n) * static_cast<std::size_t>(p); }
  std::vector<const Buffer*> inputs() const { return {&x, &y, &mu, &eta, &var_w, &w, &penalty}; }
};

// A logistic fit in progress: eta from a small model on three covariates,
// mu = logistic(eta), var_w = mu (1 - mu), unit weights, y ~ Bernoulli(mu) and
// a small ridge penalty on every candidate.
std::unique_ptr<Workload> MakeWorkload(const WorkloadShape& shape, std::int32_t p_override) {
  auto wl = std::make_unique<Workload>();
  wl->shape = &shape;
  wl->n = shape.n;
  wl->p = p_override > 0 ? p_override : shape.p;
  const std::size_t n = static_cast<std::size_t>(wl->n), p = static_cast<std::size_t>(wl->p);
  Rng rng(0x5157494c4c4554u ^ (static_cast<std::uint64_t>(shape.n) * 1000003u + shape.p));
  wl->y.Reset(n);
  wl->mu.Reset(n);
  wl->eta.Reset(n);
  wl->var_w.Reset(n);
  wl->w.Reset(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double z1 = rng.Gauss(), z2 = rng.Gauss(), z3 = rng.Gauss();
    const double eta = -0.5 + 0.6 * z1 - 0.4 * z2 + 0.3 * z3;
    const double mu = 1.0 / (1.0 + std::exp(-eta));
    wl->eta[j] = eta;
    wl->mu[j] = mu;
    wl->var_w[j] = mu * (1.0 - mu);
    wl->w[j] = 1.0;
    wl->y[j] = rng.Uniform() < mu ? 1.0 : 0.0;
  }
  wl->penalty.Reset(p);
  for (std::size_t i = 0; i < p; ++i) wl->penalty[i] = 0.01;
  wl->x.Reset(n * p);
  for (std::size_t i = 0; i < p; ++i) {
    double* col = wl->x.data() + i * n;
    if (shape.kind == XKind::kGauss) {
      for (std::size_t j = 0; j < n; ++j) col[j] = rng.Gauss();
    } else {
      // Hardy-Weinberg genotypes; allele frequencies uniform in [0.05, 0.28]
      // give about 70% zeros overall.
      const double f = 0.05 + 0.23 * rng.Uniform();
      const double p0 = (1 - f) * (1 - f), p1 = p0 + 2 * f * (1 - f);
      for (std::size_t j = 0; j < n; ++j) {
        const double u = rng.Uniform();
        col[j] = u < p0 ? 0.0 : (u < p1 ? 1.0 : 2.0);
      }
    }
  }
  wl->ref_sums.Reset(p);
  wl->ref_resid.Reset(n);
  wl->ref_info.Reset(p);
  wl->ref_coef.Reset(p);
  wl->ref_dev.Reset(p);
  LoopPreSum(wl->x.data(), &wl->n, &wl->p, wl->var_w.data(), wl->w.data(), wl->ref_sums.data());
  LoopCalcDevBinary(wl->x.data(), &wl->n, &wl->p, wl->y.data(), wl->mu.data(), wl->eta.data(),
                    wl->var_w.data(), wl->w.data(), wl->ref_resid.data(), wl->penalty.data(),
                    wl->ref_info.data(), wl->ref_coef.data(), wl->ref_dev.data());
  return wl;
}

// ------------------------------------------------------------------- checks

bool SameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Largest |a - b| / |b| over the elements; infinite when special values
// differ.
double MaxRelDiff(const double* a, const double* b, std::size_t count) {
  double worst = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (SameBits(a[i], b[i])) continue;
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return INFINITY;
    const double scale = std::fabs(b[i]);
    const double d = scale > 0 ? std::fabs(a[i] - b[i]) / scale : std::fabs(a[i] - b[i]);
    worst = std::max(worst, d);
  }
  return worst;
}

std::size_t CountDiffering(const double* a, const double* b, std::size_t count) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < count; ++i) k += !SameBits(a[i], b[i]);
  return k;
}

// "= loop" when every element has the loop's bits, else the deviation.
std::string DevCheck(const double* got, const double* want, std::size_t count) {
  const std::size_t diff = CountDiffering(got, want, count);
  if (diff == 0) return "= loop";
  char buf[96];
  std::snprintf(buf, sizeof buf, "dev rel %.1e", MaxRelDiff(got, want, count));
  return buf;
}

// ------------------------------------------------------------------ timing

struct Variant {
  std::string function, variant, target;
  std::function<void()> run;
  std::function<std::string()> check;
  std::vector<const Buffer*> outputs;  // flushed with the inputs when cold
  double best_ns = std::numeric_limits<double>::infinity();
  std::uint64_t calls = 1;
};

struct Row {
  std::string workload, function, variant, target;
  double ns_per_call, ns_per_entry, speedup;
  std::string check;
};

void FlushWorkload(const Workload& wl, const Variant& v) {
  for (const Buffer* b : wl.inputs()) FlushFromCache(b->data(), b->bytes());
  for (const Buffer* b : v.outputs) FlushFromCache(b->data(), b->bytes());
}

// Times the variants side by side: each repetition runs every variant once,
// starting from a different one each time, and the best sample is kept.
void TimeInterleaved(const Workload& wl, std::vector<Variant>& vs, const Options& o) {
  const bool cold = wl.shape->cold;
  if (!cold) {
    // Warm up and size the batches: about sample_ms of calls per sample.
    for (Variant& v : vs) {
      v.run();
      std::uint64_t calls = 1;
      for (;;) {
        const std::uint64_t t0 = NowNs();
        for (std::uint64_t c = 0; c < calls; ++c) v.run();
        const double ns = static_cast<double>(NowNs() - t0);
        if (ns >= 1e6 * o.sample_ms / 4 || calls >= (std::uint64_t{1} << 40)) {
          v.calls = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(
                                                   calls * (1e6 * o.sample_ms / std::max(ns, 1.0))));
          break;
        }
        calls *= 4;
      }
    }
  }
  const std::size_t count = vs.size();
  // Short batches and more of them for warm workloads: a short sample is more
  // likely to fall between two interruptions of a busy machine.
  const int samples = cold ? o.reps : o.reps * o.warm_samples;
  for (int rep = 0; rep < samples; ++rep) {
    for (std::size_t k = 0; k < count; ++k) {
      Variant& v = vs[(k + static_cast<std::size_t>(rep)) % count];
      if (cold) FlushWorkload(wl, v);
      const std::uint64_t t0 = NowNs();
      for (std::uint64_t c = 0; c < v.calls; ++c) v.run();
      const double ns = static_cast<double>(NowNs() - t0) / static_cast<double>(v.calls);
      v.best_ns = std::min(v.best_ns, ns);
    }
  }
}

std::string FormatTime(double ns) {
  char buf[32];
  if (ns < 1e3) {
    std::snprintf(buf, sizeof buf, "%.1f ns", ns);
  } else if (ns < 1e6) {
    std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f s", ns / 1e9);
  }
  return buf;
}

void PrintTableHeader() {
  std::printf("%-4s %-17s %-9s %-13s %10s %10s %9s  %s\n", "wl", "function", "variant", "target",
              "ns/entry", "per call", "speedup", "check");
}

void PrintRow(const Row& r) {
  char speed[32];
  std::snprintf(speed, sizeof speed, "%.2fx", r.speedup);
  std::printf("%-4s %-17s %-9s %-13s %10.3f %10s %9s  %s\n", r.workload.c_str(),
              r.function.c_str(), r.variant.c_str(), r.target.c_str(), r.ns_per_entry,
              FormatTime(r.ns_per_call).c_str(), speed, r.check.c_str());
  std::fflush(stdout);
}

// Rows of one function: speedups against the variant named "loop".
void Report(const Workload& wl, const std::vector<Variant>& vs, std::vector<Row>* rows) {
  double loop_ns = 0;
  for (const Variant& v : vs) {
    if (v.variant == "loop") loop_ns = v.best_ns;
  }
  for (const Variant& v : vs) {
    Row r;
    r.workload = wl.shape->name;
    r.function = v.function;
    r.variant = v.variant;
    r.target = v.target;
    r.ns_per_call = v.best_ns;
    r.ns_per_entry = v.best_ns / static_cast<double>(wl.entries());
    r.speedup = loop_ns / v.best_ns;
    r.check = v.check ? v.check() : "";
    PrintRow(r);
    rows->push_back(r);
  }
}

// ----------------------------------------------------------------- variants

const quillet::Target kTargets[] = {quillet::Target::kBaseline, quillet::Target::kAvx2,
                                    quillet::Target::kAvx512};

// The kernel set the exported functions use on this CPU.
const quillet::KernelSet& ExportedKernels() {
#ifdef QUILLET_BENCH_EXPORTED_LIBM
  return quillet::KernelsForLibm(quillet::BestTarget());
#else
  return quillet::KernelsFor(quillet::BestTarget());
#endif
}

// Output arrays of one calc_dev_binary variant.
struct DevOutputs {
  Buffer resid, info, coef, dev;
  DevOutputs(std::size_t n, std::size_t p) : resid(n), info(p), coef(p), dev(p) {}
};

std::vector<Variant> PreSumVariants(const Workload& wl, std::vector<std::unique_ptr<Buffer>>* keep) {
  std::vector<Variant> vs;
  const std::size_t n = static_cast<std::size_t>(wl.n), p = static_cast<std::size_t>(wl.p);
  auto add = [&](const std::string& variant, const std::string& target,
                 std::function<void(double*)> fn) {
    keep->push_back(std::make_unique<Buffer>(p));
    Buffer* out = keep->back().get();
    Variant v;
    v.function = "pre_sum";
    v.variant = variant;
    v.target = target;
    v.run = [fn, out] { fn(out->data()); };
    v.check = [&wl, out, p] {
      const std::size_t diff = CountDiffering(out->data(), wl.ref_sums.data(), p);
      if (diff == 0) return std::string("= loop");
      char buf[96];
      std::snprintf(buf, sizeof buf, "BUG: %zu sums differ from the loop", diff);
      return std::string(buf);
    };
    v.outputs = {out};
    vs.push_back(std::move(v));
  };
  const double* x = wl.x.data();
  const double* var_w = wl.var_w.data();
  const double* w = wl.w.data();
  const std::int32_t* np = &wl.n;
  const std::int32_t* pp = &wl.p;
  add("loop", "baseline", [=](double* s) { LoopPreSum(x, np, pp, var_w, w, s); });
  for (quillet::Target t : kTargets) {
    if (!quillet::TargetSupported(t)) continue;
    const quillet::KernelSet& libm = quillet::KernelsForLibm(t);
    const quillet::KernelSet& def = quillet::KernelsFor(t);
    add("libm", libm.name, [=, &libm](double* s) { libm.pre_sum(x, n, p, var_w, w, s); });
    add("default", def.name, [=, &def](double* s) { def.pre_sum(x, n, p, var_w, w, s); });
  }
  add("exported", ExportedKernels().name, [=](double* s) { ::pre_sum(x, np, pp, var_w, w, s); });
  return vs;
}

using CalcFn = std::function<void(DevOutputs*)>;

std::vector<Variant> CalcVariants(const Workload& wl,
                                  std::vector<std::unique_ptr<DevOutputs>>* keep) {
  std::vector<Variant> vs;
  const std::size_t n = static_cast<std::size_t>(wl.n), p = static_cast<std::size_t>(wl.p);
  auto add = [&](const std::string& variant, const std::string& target, CalcFn fn) {
    keep->push_back(std::make_unique<DevOutputs>(n, p));
    DevOutputs* out = keep->back().get();
    Variant v;
    v.function = "calc_dev_binary";
    v.variant = variant;
    v.target = target;
    v.run = [fn, out] { fn(out); };
    v.check = [&wl, out, n, p] {
      // Everything but dev is exact in every variant; dev is exact in the
      // libm variants.
      std::string bad;
      if (CountDiffering(out->resid.data(), wl.ref_resid.data(), n)) bad += " resid_w";
      if (CountDiffering(out->info.data(), wl.ref_info.data(), p)) bad += " info";
      if (CountDiffering(out->coef.data(), wl.ref_coef.data(), p)) bad += " coef";
      if (!bad.empty()) return "BUG: differ from the loop:" + bad;
      return DevCheck(out->dev.data(), wl.ref_dev.data(), p);
    };
    v.outputs = {&out->resid, &out->info, &out->coef, &out->dev};
    vs.push_back(std::move(v));
  };
  const double *x = wl.x.data(), *y = wl.y.data(), *mu = wl.mu.data(), *eta = wl.eta.data(),
               *var_w = wl.var_w.data(), *w = wl.w.data(), *pen = wl.penalty.data();
  const std::int32_t* np = &wl.n;
  const std::int32_t* pp = &wl.p;
  add("loop", "baseline", [=](DevOutputs* o) {
    LoopCalcDevBinary(x, np, pp, y, mu, eta, var_w, w, o->resid.data(), pen, o->info.data(),
                      o->coef.data(), o->dev.data());
  });
  for (quillet::Target t : kTargets) {
    if (!quillet::TargetSupported(t)) continue;
    for (const quillet::KernelSet* ks : {&quillet::KernelsForLibm(t), &quillet::KernelsFor(t)}) {
      const bool libm = ks == &quillet::KernelsForLibm(t);
      add(libm ? "libm" : "default", ks->name, [=](DevOutputs* o) {
        ks->calc_dev_binary(x, n, p, y, mu, eta, var_w, w, o->resid.data(), pen, o->info.data(),
                            o->coef.data(), o->dev.data());
      });
    }
  }
  add("exported", ExportedKernels().name, [=](DevOutputs* o) {
    ::calc_dev_binary(x, np, pp, y, mu, eta, var_w, w, o->resid.data(), pen, o->info.data(),
                      o->coef.data(), o->dev.data());
  });
  return vs;
}

bool HighwayAvx512Runs() {
  return quillet::TargetSupported(quillet::Target::kAvx512) && __builtin_cpu_supports("aes") &&
         __builtin_cpu_supports("pclmul");
}

bool HighwayAvx2Runs() {
  return quillet::TargetSupported(quillet::Target::kAvx2) && __builtin_cpu_supports("aes") &&
         __builtin_cpu_supports("pclmul");
}

struct Phase4Entry {
  const char* variant;
  const char* target;
  Phase4Fn fn;
  bool (*runs)();
};

bool Always() { return true; }

std::vector<Phase4Entry> Phase4Entries() {
  std::vector<Phase4Entry> e = {{"loop", "baseline", &Phase4Loop, &Always}};
#ifdef QUILLET_BENCH_HAVE_OURS_PHASE4
  e.push_back({"ours", "avx2", &Phase4OursAvx2, &HighwayAvx2Runs});
#endif
  e.push_back({"highway", "avx2", &Phase4HighwayAvx2, &HighwayAvx2Runs});
#ifdef QUILLET_BENCH_HAVE_OURS_PHASE4
  e.push_back({"ours", "avx512", &Phase4OursAvx512, &HighwayAvx512Runs});
#endif
  e.push_back({"highway", "avx512", &Phase4HighwayAvx512, &HighwayAvx512Runs});
  return e;
}

std::vector<Variant> Phase4Variants(const Workload& wl, std::vector<std::unique_ptr<Buffer>>* keep) {
  std::vector<Variant> vs;
  const std::size_t n = static_cast<std::size_t>(wl.n), p = static_cast<std::size_t>(wl.p);
  const double *x = wl.x.data(), *y = wl.y.data(), *eta = wl.eta.data(), *w = wl.w.data(),
               *coef = wl.ref_coef.data();
  for (const Phase4Entry& e : Phase4Entries()) {
    if (!e.runs()) continue;
    keep->push_back(std::make_unique<Buffer>(p));
    Buffer* out = keep->back().get();
    Variant v;
    v.function = "deviance phase";
    v.variant = e.variant;
    v.target = e.target;
    const Phase4Fn fn = e.fn;
    v.run = [=] { fn(x, n, p, coef, y, eta, w, out->data()); };
    v.check = [&wl, out, p] { return DevCheck(out->data(), wl.ref_dev.data(), p); };
    v.outputs = {out, &wl.ref_coef};
    vs.push_back(std::move(v));
  }
  return vs;
}

// ------------------------------------------------------------- environment

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 10, "model name") == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

std::string CpuBrand() {
  unsigned r[12] = {};
  for (unsigned i = 0; i < 3; ++i) {
    __asm__ volatile("cpuid"
                     : "=a"(r[4 * i]), "=b"(r[4 * i + 1]), "=c"(r[4 * i + 2]), "=d"(r[4 * i + 3])
                     : "a"(0x80000002u + i), "c"(0));
  }
  char s[49];
  std::memcpy(s, r, 48);
  s[48] = '\0';
  std::string brand(s);
  while (!brand.empty() && brand.back() == ' ') brand.pop_back();
  return brand;
}

std::string Affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string cpus;
  int count = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!cpus.empty()) cpus += ",";
    cpus += std::to_string(c);
    ++count;
  }
  return (count == 1 ? "pinned to CPU " : "runs on CPUs ") + cpus;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

void PrintEnvironment(const Options& o) {
  std::printf("quillet_bench\n");
  std::printf("CPU: %s (CPUID brand: %s), %s\n", CpuModel().c_str(), CpuBrand().c_str(),
              Affinity().c_str());
  std::string targets;
  for (quillet::Target t : kTargets) {
    if (!quillet::TargetSupported(t)) continue;
    if (!targets.empty()) targets += ", ";
    targets += quillet::KernelsFor(t).name;
  }
  std::printf("targets this CPU runs: %s\n", targets.c_str());
  std::printf("exported pre_sum/calc_dev_binary use: %s (BestTarget)\n",
              ExportedKernels().name);
  std::printf("compiler: %s, build type %s; best of %d repetitions (x%d batches when warm), "
              "variants interleaved\n",
              __VERSION__, QUILLET_BENCH_BUILD_TYPE, o.reps, o.warm_samples);
  std::printf("clock: %s\n", o.wall_clock ? "monotonic wall clock"
                                          : "thread CPU time (time descheduled is excluded)");
  std::printf("load average at start: %s (the machine is shared: compare ratios, not runs)\n",
              LoadAverage().c_str());
  std::printf(
      "loop = the straightforward scalar loop (reference.h); libm = kernels with the C "
      "library's exp/log\n(bit-identical); default = kernels with our exp/log; exported = the "
      "shared library's entry points.\n");
}

// ---------------------------------------------------------------- bandwidth

void Bandwidth(const Options& o, std::vector<Row>* rows) {
  constexpr std::size_t kCount = 20u * 1000u * 1000u;  // 160 MB
  Buffer a(kCount);
  for (std::size_t i = 0; i < kCount; ++i) a[i] = static_cast<double>(i & 1023);
  const char* how = "";
  volatile double sink = StreamSum(a.data(), kCount, &how);
  double best = INFINITY;
  for (int rep = 0; rep < std::max(3, o.reps); ++rep) {
    FlushFromCache(a.data(), a.bytes());
    const std::uint64_t t0 = NowNs();
    sink = StreamSum(a.data(), kCount, &how);
    best = std::min(best, static_cast<double>(NowNs() - t0));
  }
  const double per = best / kCount;
  std::printf(
      "\nmemory bandwidth reference: sum of %zu doubles (%.0f MB) from memory, %s:\n"
      "  %.3f ns per double (%.1f GB/s): the floor for pre_sum out of cache\n",
      kCount, kCount * 8 / 1e6, how, per, 8.0 / per);
  rows->push_back({"BW", "stream sum", "memory", "1 stream", best, per, 1.0, ""});
  if (!__builtin_cpu_supports("avx512f")) return;
  // The same bytes in the kernels' order: how much of the distance between
  // pre_sum and the floor is the access pattern itself.
  std::printf(
      "  the same bytes as a 10000 x 2000 column-major matrix (W1's shape), read in panels of\n"
      "  adjacent columns, 8 rows of each column at a time (the kernels' pattern, no arithmetic):\n");
  for (std::size_t panel : {4, 8, 16, 32}) {
    double best_panel = INFINITY;
    for (int rep = 0; rep < std::max(3, o.reps); ++rep) {
      FlushFromCache(a.data(), a.bytes());
      const std::uint64_t t0 = NowNs();
      sink = PanelSum(a.data(), 10000, 2000, panel);
      best_panel = std::min(best_panel, static_cast<double>(NowNs() - t0));
    }
    const double per_panel = best_panel / kCount;
    std::printf("    %2zu columns at a time: %.3f ns per double (%.1f GB/s)\n", panel, per_panel,
                8.0 / per_panel);
    rows->push_back({"BW", "panel sum", "memory", std::to_string(panel) + " streams", best_panel,
                     per_panel, per / per_panel, ""});
  }
  (void)sink;
}

// --------------------------------------------------------------------- main

void WriteTsv(const std::string& path, const std::vector<Row>& rows) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    return;
  }
  std::fprintf(f, "workload\tfunction\tvariant\ttarget\tns_per_entry\tns_per_call\tspeedup\tcheck\n");
  for (const Row& r : rows) {
    std::fprintf(f, "%s\t%s\t%s\t%s\t%.6g\t%.6g\t%.4g\t%s\n", r.workload.c_str(),
                 r.function.c_str(), r.variant.c_str(), r.target.c_str(), r.ns_per_entry,
                 r.ns_per_call, r.speedup, r.check.c_str());
  }
  std::fclose(f);
}

bool Selected(const Options& o, const char* name) {
  if (o.workloads.empty()) return true;
  return std::find(o.workloads.begin(), o.workloads.end(), name) != o.workloads.end();
}

int RunBenchmarks(const Options& o) {
  PrintEnvironment(o);
  std::vector<Row> rows;
  if (o.phase4) {
    char what[160], raw[160];
    struct {
      const char* name;
      bool (*runs)();
      int (*check)(char*, char*);
    } const peers[] = {{"avx2", &HighwayAvx2Runs, &HighwaySpecialValueMismatchesAvx2},
                       {"avx512", &HighwayAvx512Runs, &HighwaySpecialValueMismatchesAvx512}};
    for (const auto& peer : peers) {
      if (!peer.runs()) continue;
      const int bad = peer.check(what, raw);
      std::printf("highway peer (%s): unguarded %s; guarded terms on special t: %s%s\n",
                  peer.name, raw, bad == 0 ? "all match the C library" : "MISMATCH ",
                  bad == 0 ? "" : what);
    }
#ifndef QUILLET_BENCH_HAVE_OURS_PHASE4
    std::printf(
        "note: the kernels' internal deviance code did not compile into the benchmark "
        "(internals changed);\nthe 'ours' deviance-phase rows are missing.\n");
#endif
  }
  for (const WorkloadShape& shape : kShapes) {
    if (!Selected(o, shape.name)) continue;
    const std::uint64_t t0 = NowNs();
    std::unique_ptr<Workload> wl = MakeWorkload(shape, 0);
    std::printf("\n%s: n=%d p=%d, %s, %.1f MB matrix, %s\n", shape.name, wl->n, wl->p, shape.what,
                static_cast<double>(wl->x.bytes()) / 1e6,
                shape.cold ? "out of cache (every array flushed before each call)"
                           : (shape.tiny ? "warm, timed over many calls"
                                        : "warm (in cache), timed over batches of calls"));
    PrintTableHeader();
    {
      std::vector<std::unique_ptr<Buffer>> keep;
      std::vector<Variant> vs = PreSumVariants(*wl, &keep);
      TimeInterleaved(*wl, vs, o);
      Report(*wl, vs, &rows);
    }
    {
      std::vector<std::unique_ptr<DevOutputs>> keep;
      std::vector<Variant> vs = CalcVariants(*wl, &keep);
      TimeInterleaved(*wl, vs, o);
      Report(*wl, vs, &rows);
    }
    if (o.phase4 && !shape.tiny) {
      std::vector<std::unique_ptr<Buffer>> keep;
      std::vector<Variant> vs = Phase4Variants(*wl, &keep);
      TimeInterleaved(*wl, vs, o);
      Report(*wl, vs, &rows);
    }
    std::printf("(%s in %.1f s)\n", shape.name, static_cast<double>(NowNs() - t0) / 1e9);
  }
  if (o.bandwidth) Bandwidth(o, &rows);
  std::printf("\nload average at end: %s\n", LoadAverage().c_str());
  if (!o.tsv.empty()) WriteTsv(o.tsv, rows);
  return 0;
}

// ------------------------------------------------------- instruction counts

// Regions counted by --count and --step-count: one call of one variant.
struct CountKey {
  const char* key;
  std::function<void(Workload&, DevOutputs*)> run;
};

std::vector<CountKey> CountKeys() {
  std::vector<CountKey> keys;
  keys.push_back({"none", [](Workload&, DevOutputs*) {}});
  keys.push_back({"calc_dev_binary:loop", [](Workload& wl, DevOutputs* o) {
                    LoopCalcDevBinary(wl.x.data(), &wl.n, &wl.p, wl.y.data(), wl.mu.data(),
                                      wl.eta.data(), wl.var_w.data(), wl.w.data(),
                                      o->resid.data(), wl.penalty.data(), o->info.data(),
                                      o->coef.data(), o->dev.data());
                  }});
  static const struct {
    const char* key;
    quillet::Target target;
    bool libm;
  } kKernelKeys[] = {
      {"calc_dev_binary:default:baseline", quillet::Target::kBaseline, false},
      {"calc_dev_binary:default:avx2", quillet::Target::kAvx2, false},
      {"calc_dev_binary:default:avx512", quillet::Target::kAvx512, false},
      {"calc_dev_binary:libm:avx2", quillet::Target::kAvx2, true},
      {"calc_dev_binary:libm:avx512", quillet::Target::kAvx512, true},
  };
  for (const auto& k : kKernelKeys) {
    const quillet::Target target = k.target;
    const bool libm = k.libm;
    keys.push_back({k.key, [target, libm](Workload& wl, DevOutputs* o) {
                      const quillet::KernelSet& ks =
                          libm ? quillet::KernelsForLibm(target) : quillet::KernelsFor(target);
                      ks.calc_dev_binary(wl.x.data(), static_cast<std::size_t>(wl.n),
                                         static_cast<std::size_t>(wl.p), wl.y.data(),
                                         wl.mu.data(), wl.eta.data(), wl.var_w.data(),
                                         wl.w.data(), o->resid.data(), wl.penalty.data(),
                                         o->info.data(), o->coef.data(), o->dev.data());
                    }});
  }
  static std::vector<std::string> names;  // keeps the phase-4 key strings alive
  for (const Phase4Entry& e : Phase4Entries()) {
    names.push_back(std::string("deviance:") + e.variant +
                    (std::strcmp(e.variant, "loop") == 0 ? "" : std::string(":") + e.target));
  }
  std::size_t i = 0;
  for (const Phase4Entry& e : Phase4Entries()) {
    const Phase4Fn fn = e.fn;
    keys.push_back({names[i++].c_str(), [fn](Workload& wl, DevOutputs* o) {
                      fn(wl.x.data(), static_cast<std::size_t>(wl.n),
                         static_cast<std::size_t>(wl.p), wl.ref_coef.data(), wl.y.data(),
                         wl.eta.data(), wl.w.data(), o->dev.data());
                    }});
  }
  return keys;
}

bool g_stop_at_markers = false;

__attribute__((noinline)) void RegionBegin() {
  if (g_stop_at_markers) raise(SIGSTOP);
  QUILLET_BENCH_TOGGLE_CALLGRIND();
}

__attribute__((noinline)) void RegionEnd() {
  QUILLET_BENCH_TOGGLE_CALLGRIND();
  if (g_stop_at_markers) raise(SIGSTOP);
}

// Runs the region of `key` once on the chosen workload. Support for the
// target is not checked: the caller asked for this code explicitly (valgrind,
// for one, hides AVX-512 from the program while still running AVX2).
int RunCounted(const Options& o, const std::string& key) {
  std::vector<CountKey> keys = CountKeys();
  const CountKey* found = nullptr;
  for (const CountKey& k : keys) {
    if (key == k.key) found = &k;
  }
  if (found == nullptr) {
    std::fprintf(key == "list" ? stdout : stderr, "%scount keys:\n",
                 key == "list" ? "" : "unknown key; ");
    for (const CountKey& k : keys) std::printf("  %s\n", k.key);
    return key == "list" ? 0 : 2;
  }
  const char* wname = o.workloads.empty() ? "W5" : o.workloads.front().c_str();
  const WorkloadShape* shape = nullptr;
  for (const WorkloadShape& s : kShapes) {
    if (std::strcmp(s.name, wname) == 0) shape = &s;
  }
  if (shape == nullptr) {
    std::fprintf(stderr, "unknown workload %s\n", wname);
    return 2;
  }
  std::unique_ptr<Workload> wl = MakeWorkload(*shape, o.count_cols);
  DevOutputs out(static_cast<std::size_t>(wl->n), static_cast<std::size_t>(wl->p));
  // Once outside the region: lazy binding of library calls and first touches
  // of the outputs are not the code's own cost.
  found->run(*wl, &out);
  RegionBegin();
  found->run(*wl, &out);
  RegionEnd();
  // Make the result observable so that nothing above is dead code.
  double s = 0;
  for (std::int32_t i = 0; i < wl->p; ++i) s += out.dev[static_cast<std::size_t>(i)];
  std::printf("region %s on %s n=%d p=%d (%zu entries); checksum %.17g\n", found->key, shape->name,
              wl->n, wl->p, wl->entries(), s);
  return 0;
}

// Counts the instructions between the two markers by single-stepping a child
// process under ptrace. Slow (tens of microseconds per instruction on a
// virtual machine) but exact, and it runs any instruction the CPU does.
int StepCount(const Options& o) {
  auto count_key = [&](const std::string& key, std::uint64_t* steps) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      g_stop_at_markers = true;
      const int rc = RunCounted(o, key);
      std::fflush(stdout);
      std::_Exit(rc);
    }
    int status = 0;
    waitpid(child, &status, 0);  // the first marker
    if (!WIFSTOPPED(status)) return false;
    std::uint64_t n = 0;
    for (;;) {
      if (ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr) != 0) return false;
      waitpid(child, &status, 0);
      if (!WIFSTOPPED(status)) return false;
      if (WSTOPSIG(status) == SIGSTOP) break;  // the second marker
      if (WSTOPSIG(status) != SIGTRAP) return false;
      ++n;
    }
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    waitpid(child, &status, 0);
    *steps = n;
    return true;
  };
  std::uint64_t base = 0, steps = 0;
  if (!count_key("none", &base) || !count_key(o.step_count, &steps)) {
    std::fprintf(stderr, "single-step count of %s failed\n", o.step_count.c_str());
    return 1;
  }
  std::printf("step-count %s: %" PRIu64 " instructions (markers' %" PRIu64 " subtracted)\n",
              o.step_count.c_str(), steps - base, base);
  return 0;
}

}  // namespace
}  // namespace quillet_bench

int main(int argc, char** argv) {
  quillet_bench::Options o;
  if (!quillet_bench::ParseOptions(argc, argv, &o)) return 2;
  if (!o.step_count.empty()) return quillet_bench::StepCount(o);
  if (!o.count.empty()) return quillet_bench::RunCounted(o, o.count);
  return quillet_bench::RunBenchmarks(o);
}
