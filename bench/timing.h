// Timing side by side: every variant of a workload is timed in the same
// repetition, in a rotating order, and the best (minimum) over the
// repetitions is kept, so that ratios come from measurements taken together.
// Out-of-cache workloads are flushed from every cache level before each timed
// call; warm ones are timed over batches of calls.
#ifndef QUILLET_BENCH_TIMING_H_
#define QUILLET_BENCH_TIMING_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "options.h"
#include "workloads.h"

namespace quillet_bench {

// One timed row: a function run one way.
struct Variant {
  std::string function, variant, target;
  std::function<void()> run;
  std::function<std::string()> check;  // compares the outputs with the loop's
  std::vector<const Buffer*> outputs;  // flushed with the inputs when cold
  std::shared_ptr<void> storage;       // owns what run and check write and read
  double best_ns = std::numeric_limits<double>::infinity();
  std::uint64_t calls = 1;  // per sample
};

// Sets each variant's best_ns: the best time of one call over o.reps
// repetitions (times o.warm_samples samples when the workload is warm).
void TimeInterleaved(const Workload& wl, std::vector<Variant>& vs, const Options& o);

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_TIMING_H_
