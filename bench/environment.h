// What the figures were measured on: the CPU, where the process may run, the
// targets, the compiler, the clock and the machine's load.
#ifndef QUILLET_BENCH_ENVIRONMENT_H_
#define QUILLET_BENCH_ENVIRONMENT_H_

#include <string>

#include "options.h"

namespace quillet_bench {

void PrintEnvironment(const Options& o);

// The load averages of /proc/loadavg: "1min 5min 15min".
std::string LoadAverage();

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_ENVIRONMENT_H_
