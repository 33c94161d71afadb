// Instruction counts of one call, which machine noise cannot move: the region
// of a key runs once between two markers, which toggle callgrind's collection
// (--count) or stop the process for a ptrace single-step counter
// (--step-count, for code that valgrind cannot run, such as AVX-512). See
// bench/instructions.sh.
#ifndef QUILLET_BENCH_INSTRUCTIONS_H_
#define QUILLET_BENCH_INSTRUCTIONS_H_

#include <string>

#include "options.h"

namespace quillet_bench {

// Runs the region of `key` once on the first selected workload (default
// in_cache_1000x200); "list" lists the keys. Returns the exit status.
int RunCounted(const Options& o, const std::string& key);

// Counts the instructions of o.step_count's region by single-stepping a child
// process. Returns the exit status.
int StepCount(const Options& o);

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_INSTRUCTIONS_H_
