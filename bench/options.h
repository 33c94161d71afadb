// The benchmark's command line.
#ifndef QUILLET_BENCH_OPTIONS_H_
#define QUILLET_BENCH_OPTIONS_H_

#include <string>
#include <vector>

namespace quillet_bench {

struct Options {
  int reps = 5;
  std::vector<std::string> workloads;  // names; empty: all
  std::string tsv;
  double sample_ms = 4;  // length of one timed batch of a warm workload
  int warm_samples = 4;  // samples per repetition of a warm workload
  bool wall_clock = false;
  bool deviance = true;  // the deviance rows (loop, the kernel with each terms policy)
  bool bandwidth = true;
  // Instruction-count modes.
  std::string count;       // under callgrind
  std::string step_count;  // ptrace single-stepping
  int count_cols = 0;      // columns of the counted workload (0: all)
};

// Parses argv into *o; prints the usage and exits on --help. Returns false,
// after saying why on stderr, for an unknown option or workload.
bool ParseOptions(int argc, char** argv, Options* o);

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_OPTIONS_H_
