// The workloads: a logistic fit in progress over a candidate matrix of a given
// shape and kind, with the plain loop's results as the oracle of every row.
#ifndef QUILLET_BENCH_WORKLOADS_H_
#define QUILLET_BENCH_WORKLOADS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"

namespace quillet_bench {

enum class XKind { kGauss, kGenotype };

struct WorkloadShape {
  const char* name;  // kind, rows x columns: what the command line selects by
  std::int32_t n, p;
  XKind kind;
  bool cold;   // bigger than the caches: flushed before every timed call
  bool tiny;   // timed over many calls; no deviance rows
  bool quick;  // part of --quick
  const char* what;
};

// Every workload, in the order they run.
const std::vector<WorkloadShape>& Shapes();
// The workload of that name, or null.
const WorkloadShape* FindShape(const std::string& name);

struct Workload {
  const WorkloadShape* shape;
  std::int32_t n, p;
  Buffer x, y, mu, eta, var_w, w, penalty;
  // The plain loop's results: the oracle of every check.
  Buffer ref_sums, ref_resid, ref_info, ref_coef, ref_dev;

  std::size_t entries() const { return static_cast<std::size_t>(n) * static_cast<std::size_t>(p); }
  std::vector<const Buffer*> inputs() const { return {&x, &y, &mu, &eta, &var_w, &w, &penalty}; }
};

// The data of a shape (its first p_override columns if positive), generated
// from a seed that depends on the shape alone, so every run times the same
// values.
std::unique_ptr<Workload> MakeWorkload(const WorkloadShape& shape, std::int32_t p_override);

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_WORKLOADS_H_
