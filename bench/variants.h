// The rows timed on every workload: each function through the plain loop,
// through every kernel set this CPU runs (tests/support/entries.h: every
// target with the library's exp and log, and with the C library's), and
// through the exported entry points; then the deviance alone, given coef,
// through the loop and through the kernel with each terms policy.
#ifndef QUILLET_BENCH_VARIANTS_H_
#define QUILLET_BENCH_VARIANTS_H_

#include <cstddef>
#include <vector>

#include "bench_util.h"
#include "deviance.h"
#include "kernels.h"
#include "timing.h"
#include "workloads.h"

namespace quillet_bench {

// The kernel set the exported functions use on this CPU.
const quillet::KernelSet& ExportedKernels();

// Output arrays of one calc_dev_binary call.
struct DevOutputs {
  Buffer resid, info, coef, dev;
  DevOutputs(std::size_t n, std::size_t p) : resid(n), info(p), coef(p), dev(p) {}
};

std::vector<Variant> PreSumVariants(const Workload& wl);
std::vector<Variant> CalcVariants(const Workload& wl);
std::vector<Variant> DevianceVariants(const Workload& wl);

// One way of computing the deviance alone.
struct DevianceEntry {
  const char* variant;  // "loop", "default" (the library's exp/log), "highway"
  const char* target;
  DevianceFn fn;
  bool runs;  // on this CPU
};
std::vector<DevianceEntry> DevianceEntries();

// Prints, for each target this CPU runs, Highway's unguarded special values
// and whether the guarded terms match the C library's.
void PrintHighwayChecks();

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_VARIANTS_H_
