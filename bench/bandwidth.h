// The memory-bandwidth reference for the out-of-cache workloads: one linear
// stream, and the same bytes read a group of columns at a time as the
// kernels read them, without their arithmetic.
#ifndef QUILLET_BENCH_BANDWIDTH_H_
#define QUILLET_BENCH_BANDWIDTH_H_

#include <vector>

#include "options.h"
#include "report.h"

namespace quillet_bench {

void Bandwidth(const Options& o, std::vector<Row>* rows);

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_BANDWIDTH_H_
