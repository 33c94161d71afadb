// The benchmark's table: one row per timed variant, printed as it comes and
// optionally written as tab-separated values (which bench/numpy_peer.py reads
// for the loop's figures).
#ifndef QUILLET_BENCH_REPORT_H_
#define QUILLET_BENCH_REPORT_H_

#include <string>
#include <vector>

#include "timing.h"
#include "workloads.h"

namespace quillet_bench {

struct Row {
  std::string workload, function, variant, target;
  double ns_per_call, ns_per_entry, speedup;
  std::string check;
};

void PrintTableHeader();

// Prints and appends the rows of one function's variants, with speedups
// against the variant named "loop".
void Report(const Workload& wl, const std::vector<Variant>& vs, std::vector<Row>* rows);

void WriteTsv(const std::string& path, const std::vector<Row>& rows);

}  // namespace quillet_bench

#endif  // QUILLET_BENCH_REPORT_H_
