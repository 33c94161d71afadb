// Times the exported functions of several builds of the library side by side
// in one process. Every repetition calls each build in turn on the same data,
// so that the shared machine's slow and fast moments fall on all of them
// alike, and the best repetition of each is kept. This is how the kernel
// layouts were chosen: configure each variant into its own build directory
// and compare their libQuillet.so here.
//
//   quillet_compare_builds [--n=N] [--p=P] [--genotype] [--reps=R]
//                          [--function=pre_sum|calc_dev_binary|both]
//                          LIB.so [LIB.so ...]
//
// Matrices of more than 32 MB are flushed from the caches before every call,
// as the benchmark does for its out-of-cache workloads; smaller ones stay warm
// and each sample times a batch of calls. Pin it (taskset -c 1) as the
// benchmark is.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
  double best_ns[2] = {1e300, 1e300};  // per entry: pre_sum, calc_dev_binary
};

struct Problem {
  std::int32_t n, p;
  Buffer x, y, mu, eta, var_w, w, resid_w, penalty, sums, info, coef, dev;

  Problem(std::int32_t rows, std::int32_t cols, bool genotype)
      : n(rows), p(cols), x(std::size_t(rows) * std::size_t(cols)), y(rows), mu(rows),
        eta(rows), var_w(rows), w(rows), resid_w(rows), penalty(cols), sums(cols), info(cols),
        coef(cols), dev(cols) {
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

}  // namespace

int main(int argc, char** argv) {
  std::int32_t n = 1000, p = 200;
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
  if (builds.empty() || n < 1 || p < 1 || reps < 1 ||
      (function != "pre_sum" && function != "calc_dev_binary" && function != "both")) {
    std::fprintf(stderr, "usage: %s [--n=N] [--p=P] [--genotype] [--reps=R] "
                 "[--function=pre_sum|calc_dev_binary|both] LIB.so [LIB.so ...]\n", argv[0]);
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

  Problem pr(n, p, genotype);
  const double entries = double(n) * double(p);
  const bool cold = entries * sizeof(double) > 32e6;
  // Warm samples: enough calls for about a million entries, at least one.
  const int batch = cold ? 1 : int(std::max(1.0, 1e6 / entries));
  const bool run[2] = {function != "calc_dev_binary", function != "pre_sum"};
  for (int rep = 0; rep < reps; ++rep) {
    for (Build& b : builds) {
      for (int f = 0; f < 2; ++f) {
        if (!run[f]) continue;
        if (cold) pr.Flush();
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
        const double ns = double(NowNs() - t0) / batch / entries;
        b.best_ns[f] = std::min(b.best_ns[f], ns);
      }
    }
  }

  std::printf("n=%d p=%d %s x, %s, best of %d\n", n, p, genotype ? "genotype" : "Gaussian",
              cold ? "caches flushed before each call" : "warm", reps);
  static const char* const kNames[2] = {"pre_sum", "calc_dev_binary"};
  for (int f = 0; f < 2; ++f) {
    if (!run[f]) continue;
    for (const Build& b : builds) {
      std::printf("  %-16s %8.3f ns/entry  speed %5.3fx the first build's  %s\n", kNames[f],
                  b.best_ns[f], builds[0].best_ns[f] / b.best_ns[f], b.path.c_str());
    }
  }
  return 0;
}
