// Times the exported functions of several builds of the library side by side
// in one process, on one or more shapes. Every repetition calls each build on
// each shape in turn, so that the shared machine's slow and fast moments fall
// on all of them alike, and the best repetition of each is kept. This is how
// the kernels' layouts were chosen: configure each variant into its own build
// directory and compare their libQuillet.so here.
//
//   quillet_compare_builds [--n=N --p=P | --shapes=NxP,NxP,...] [--genotype]
//                          [--reps=R] [--function=pre_sum|calc_dev_binary|both]
//                          LIB.so [LIB.so ...]
//
// Matrices of more than 32 MB are flushed from the caches before every call,
// as the benchmark does for its out-of-cache workloads; smaller ones stay warm
// and each sample times a batch of calls. With several shapes, each build's
// figures are also given against the last warm shape (the cost of a matrix
// that sits in cache, measured in the same repetitions), and the out-of-cache
// pre_sum against one linear stream over the same matrix (the floor that
// memory sets), timed in the same repetitions too. Pin it (taskset -c 1) as
// the benchmark is.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "memory.h"
#include "quillet.h"
#include "random.h"

namespace {

using quillet_bench::Buffer;
using quillet_bench::FlushFromCache;
using quillet_bench::NowNs;

using PreSumFn = quillet_pre_sum_fn;
using CalcDevFn = quillet_calc_dev_binary_fn;

struct Build {
  std::string path;
  PreSumFn pre_sum = nullptr;
  CalcDevFn calc_dev = nullptr;
};

struct Problem {
  std::int32_t n, p;
  bool cold;
  Buffer x, y, mu, eta, var_w, w, resid_w, penalty, sums, info, coef, dev;
  // Best ns per entry: [build][0] pre_sum, [build][1] calc_dev_binary.
  std::vector<std::array<double, 2>> best;
  double stream_best = 1e300;  // one linear stream over x, ns per double

  Problem(std::int32_t rows, std::int32_t cols, bool genotype, std::size_t builds)
      : n(rows), p(cols), cold(double(rows) * double(cols) * sizeof(double) > 32e6),
        x(std::size_t(rows) * std::size_t(cols)), y(rows), mu(rows), eta(rows), var_w(rows),
        w(rows), resid_w(rows), penalty(cols), sums(cols), info(cols), coef(cols), dev(cols),
        best(builds, {1e300, 1e300}) {
    quillet_test::Rng rng(1);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = genotype ? (rng.Uniform() < 0.7 ? 0.0 : double(1 + (rng.Next() & 1))) : rng.Gauss();
    }
    for (std::int32_t j = 0; j < n; ++j) {
      eta[j] = 0.5 * rng.Gauss();
      mu[j] = 1.0 / (1.0 + std::exp(-eta[j]));
      var_w[j] = mu[j] * (1.0 - mu[j]);
      w[j] = 1.0;
      y[j] = rng.Uniform() < mu[j] ? 1.0 : 0.0;
    }
    for (std::int32_t c = 0; c < p; ++c) penalty[c] = 1.0;
  }

  double entries() const { return double(n) * double(p); }

  void Flush() const {
    for (const Buffer* b : {&x, &y, &mu, &eta, &var_w, &w, &resid_w, &penalty, &sums, &info,
                            &coef, &dev}) {
      FlushFromCache(b->data(), b->bytes());
    }
  }
};

bool Value(const std::string& arg, const char* key, std::string* out) {
  const std::size_t k = std::strlen(key);
  if (arg.compare(0, k, key) != 0) return false;
  *out = arg.substr(k);
  return true;
}

// "10000x2000,100x100000" into (n, p) pairs; false on anything else.
bool ParseShapes(const std::string& list, std::vector<std::pair<int, int>>* out) {
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    int n = 0, p = 0;
    char tail = 0;
    if (std::sscanf(list.substr(start, comma - start).c_str(), "%dx%d%c", &n, &p, &tail) != 2 ||
        n < 1 || p < 1) {
      return false;
    }
    out->push_back({n, p});
    start = comma + 1;
  }
  return !out->empty();
}

void TimeCall(const Build& b, Problem& pr, int f, double* best) {
  // Warm samples: enough calls for about a million entries, at least one.
  const int batch = pr.cold ? 1 : int(std::max(1.0, 1e6 / pr.entries()));
  if (pr.cold) pr.Flush();
  const std::uint64_t t0 = NowNs();
  for (int k = 0; k < batch; ++k) {
    if (f == 0) {
      b.pre_sum(pr.x.data(), &pr.n, &pr.p, pr.var_w.data(), pr.w.data(), pr.sums.data());
    } else {
      b.calc_dev(pr.x.data(), &pr.n, &pr.p, pr.y.data(), pr.mu.data(), pr.eta.data(),
                 pr.var_w.data(), pr.w.data(), pr.resid_w.data(), pr.penalty.data(),
                 pr.info.data(), pr.coef.data(), pr.dev.data());
    }
  }
  const double ns = double(NowNs() - t0) / batch / pr.entries();
  *best = std::min(*best, ns);
}

}  // namespace

int main(int argc, char** argv) {
  std::int32_t n = 1000, p = 200;
  std::vector<std::pair<int, int>> shapes;
  int reps = 7;
  bool genotype = false;
  std::string function = "both";
  std::vector<Build> builds;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string v;
    if (Value(a, "--n=", &v)) {
      n = std::stoi(v);
    } else if (Value(a, "--p=", &v)) {
      p = std::stoi(v);
    } else if (Value(a, "--shapes=", &v)) {
      if (!ParseShapes(v, &shapes)) {
        std::fprintf(stderr, "--shapes takes NxP[,NxP...], not %s\n", v.c_str());
        return 2;
      }
    } else if (Value(a, "--reps=", &v)) {
      reps = std::stoi(v);
    } else if (Value(a, "--function=", &v)) {
      function = v;
    } else if (a == "--genotype") {
      genotype = true;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "unknown option %s (see the comment at the top of %s)\n", a.c_str(),
                   __FILE__);
      return 2;
    } else {
      builds.push_back({a});
    }
  }
  if (shapes.empty()) shapes.push_back({n, p});
  if (builds.empty() || n < 1 || p < 1 || reps < 1 ||
      (function != "pre_sum" && function != "calc_dev_binary" && function != "both")) {
    std::fprintf(stderr,
                 "usage: %s [--n=N --p=P | --shapes=NxP,...] [--genotype] [--reps=R] "
                 "[--function=pre_sum|calc_dev_binary|both] LIB.so [LIB.so ...]\n",
                 argv[0]);
    return 2;
  }
  for (Build& b : builds) {
    // RTLD_LOCAL: every build keeps its own copy of the two names.
    void* handle = dlopen(b.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    b.pre_sum = reinterpret_cast<PreSumFn>(dlsym(handle, "pre_sum"));
    b.calc_dev = reinterpret_cast<CalcDevFn>(dlsym(handle, "calc_dev_binary"));
    if (b.pre_sum == nullptr || b.calc_dev == nullptr) {
      std::fprintf(stderr, "%s does not export pre_sum and calc_dev_binary\n", b.path.c_str());
      return 1;
    }
  }

  std::vector<std::unique_ptr<Problem>> problems;
  for (const auto& [rows, cols] : shapes) {
    problems.push_back(std::make_unique<Problem>(rows, cols, genotype, builds.size()));
  }
  const bool run[2] = {function != "calc_dev_binary", function != "pre_sum"};
  volatile double sink = 0;
  for (int rep = 0; rep < reps; ++rep) {
    for (const std::unique_ptr<Problem>& pr : problems) {
      if (pr->cold && run[0]) {
        pr->Flush();
        const std::uint64_t t0 = NowNs();
        sink = quillet_bench::StreamSum(pr->x.data(), pr->x.size(), nullptr);
        pr->stream_best = std::min(pr->stream_best, double(NowNs() - t0) / pr->entries());
      }
      for (std::size_t k = 0; k < builds.size(); ++k) {
        // Each repetition starts with another build.
        const std::size_t b = (k + static_cast<std::size_t>(rep)) % builds.size();
        for (int f = 0; f < 2; ++f) {
          if (run[f]) TimeCall(builds[b], *pr, f, &pr->best[b][f]);
        }
      }
    }
  }
  (void)sink;

  // The last warm shape, if any: what a matrix in cache costs.
  const Problem* warm = nullptr;
  for (const std::unique_ptr<Problem>& pr : problems) {
    if (!pr->cold && problems.size() > 1) warm = pr.get();
  }
  std::printf("%s x, best of %d, shapes and builds interleaved in every repetition\n",
              genotype ? "genotype" : "Gaussian", reps);
  static const char* const kNames[2] = {"pre_sum", "calc_dev_binary"};
  for (const std::unique_ptr<Problem>& pr : problems) {
    std::printf("n=%d p=%d, %s", pr->n, pr->p,
                pr->cold ? "caches flushed before each call" : "warm");
    if (pr->cold && run[0]) {
      std::printf("; one linear stream over the matrix %.3f ns/double", pr->stream_best);
    }
    std::printf("\n");
    for (int f = 0; f < 2; ++f) {
      if (!run[f]) continue;
      for (std::size_t b = 0; b < builds.size(); ++b) {
        const double ns = pr->best[b][f];
        std::printf("  %-16s %8.3f ns/entry  speed %5.3fx the first build's", kNames[f], ns,
                    pr->best[0][f] / ns);
        if (f == 0 && pr->cold) std::printf("  %3.0f%% of the stream", 100 * pr->stream_best / ns);
        if (warm != nullptr && warm != pr.get()) {
          std::printf("  %5.3fx its %dx%d", ns / warm->best[b][f], warm->n, warm->p);
        }
        std::printf("  %s\n", builds[b].path.c_str());
      }
    }
  }
  return 0;
}
