/*
 * Defines the fixed table of shapes and turns one shape into data plus the plain loop's answers
 * for it. MakeWorkload draws the rows first, then the matrix column by column from the same
 * generator, and runs the loops last, once every input is in place. The order of the draws is part
 * of the data: moving one changes every value after it.
 */
#include "workloads.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loops.h"
#include "random.h"

namespace quillet_bench {

const std::vector<WorkloadShape>& Shapes() {
  // Built once and kept for the whole run, so pointers to its elements stay valid. The three flags
  // are cold, tiny and quick, in that order.
  static const std::vector<WorkloadShape> shapes = {
      {"gauss_10000x2000", 10000, 2000, XKind::kGauss, true, false, false, "Gaussian x"},
      {"genotype_10000x2000", 10000, 2000, XKind::kGenotype, true, false, false,
       "genotype x in {0,1,2}, ~70% zeros"},
      {"short_100x100000", 100, 100000, XKind::kGauss, true, false, false,
       "Gaussian x, short columns"},
      {"long_1000000x16", 1000000, 16, XKind::kGauss, true, false, true,
       "Gaussian x, long columns"},
      {"in_cache_1000x200", 1000, 200, XKind::kGauss, false, false, true, "Gaussian x, in cache"},
      {"tiny_8x4", 8, 4, XKind::kGauss, false, true, true, "tiny"},
      {"tiny_1x1", 1, 1, XKind::kGauss, false, true, true, "tiny"},
  };
  return shapes;
}

const WorkloadShape* FindShape(const std::string& name) {
  for (const WorkloadShape& s : Shapes()) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// A logistic fit in progress: eta from a small model on three covariates,
// mu = logistic(eta), var_w = mu (1 - mu), unit weights, y ~ Bernoulli(mu) and
// a small ridge penalty on every candidate.
std::unique_ptr<Workload> MakeWorkload(const WorkloadShape& shape, std::int32_t p_override) {
  auto wl = std::make_unique<Workload>();
  // Only the address is kept, so the shape must outlive the workload; elements of Shapes() do.
  wl->shape = &shape;
  wl->n = shape.n;
  wl->p = p_override > 0 ? p_override : shape.p;
  const std::size_t n = static_cast<std::size_t>(wl->n), p = static_cast<std::size_t>(wl->p);
  // Uses shape.p, not the overridden count, so an override of 10 yields the same first 10 columns
  // as the full matrix. The kind is not mixed in either: the Gaussian and genotype shapes of equal
  // size share their y, mu and eta.
  quillet_test::Rng rng(0x5157494c4c4554u ^
                        (static_cast<std::uint64_t>(shape.n) * 1000003u + shape.p));
  wl->y.Reset(n);
  wl->mu.Reset(n);
  wl->eta.Reset(n);
  wl->var_w.Reset(n);
  wl->w.Reset(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double z1 = rng.Gauss(), z2 = rng.Gauss(), z3 = rng.Gauss();
    const double eta = -0.5 + 0.6 * z1 - 0.4 * z2 + 0.3 * z3;
    // With all three covariates at 0, eta is -0.5, which gives mu of about 0.378 and var_w of
    // about 0.235.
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
    // Columns are contiguous: observation j of column i is x[i * n + j].
    double* col = wl->x.data() + i * n;
    if (shape.kind == XKind::kGauss) {
      for (std::size_t j = 0; j < n; ++j) col[j] = rng.Gauss();
    } else {
      // Hardy-Weinberg genotypes; allele frequencies uniform in [0.05, 0.28]
      // give about 70% zeros overall.
      const double f = 0.05 + 0.23 * rng.Uniform();
      // Cumulative thresholds for one uniform draw: f = 0.2 gives p0 = 0.64 and p1 = 0.96, so u =
      // 0.7 becomes genotype 1.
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
  // The inputs must not change after this point, or every check would compare against results for
  // other data.
  LoopPreSum(wl->x.data(), &wl->n, &wl->p, wl->var_w.data(), wl->w.data(), wl->ref_sums.data());
  LoopCalcDevBinary(wl->x.data(), &wl->n, &wl->p, wl->y.data(), wl->mu.data(), wl->eta.data(),
                    wl->var_w.data(), wl->w.data(), wl->ref_resid.data(), wl->penalty.data(),
                    wl->ref_info.data(), wl->ref_coef.data(), wl->ref_dev.data());
  return wl;
}

}  // namespace quillet_bench
