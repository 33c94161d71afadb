// quillet_bench: times pre_sum and calc_dev_binary against the straightforward
// scalar loop (tests/support/reference.h, compiled here for the baseline CPU),
// for every target this CPU runs, in both kernel variants, and through the
// exported entry points; then the deviance alone, given coef, through the
// loop and through the kernel with the library's exp and log and with
// Highway's; and a memory-bandwidth reference for the out-of-cache workloads.
//
// Every variant of one workload is timed in the same repetition and the best
// of the repetitions is kept (timing.h). Buffers are page-touched on
// allocation. Run with --help for the options and the workloads; instruction
// counts: bench/instructions.sh.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bandwidth.h"
#include "bench_util.h"
#include "environment.h"
#include "instructions.h"
#include "options.h"
#include "report.h"
#include "timing.h"
#include "variants.h"
#include "workloads.h"

namespace quillet_bench {
namespace {

bool Selected(const Options& o, const WorkloadShape& shape) {
  if (o.workloads.empty()) return true;
  for (const std::string& name : o.workloads) {
    if (name == shape.name) return true;
  }
  return false;
}

void TimeAndReport(const Workload& wl, std::vector<Variant> vs, const Options& o,
                   std::vector<Row>* rows) {
  TimeInterleaved(wl, vs, o);
  Report(wl, vs, rows);
}

int RunBenchmarks(const Options& o) {
  PrintEnvironment(o);
  if (o.deviance) PrintHighwayChecks();
  std::vector<Row> rows;
  for (const WorkloadShape& shape : Shapes()) {
    if (!Selected(o, shape)) continue;
    const std::uint64_t t0 = NowNs();
    std::unique_ptr<Workload> wl = MakeWorkload(shape, 0);
    std::printf("\n%s: n=%d p=%d, %s, %.1f MB matrix, %s\n", shape.name, wl->n, wl->p, shape.what,
                static_cast<double>(wl->x.bytes()) / 1e6,
                shape.cold ? "out of cache (every array flushed before each call)"
                           : (shape.tiny ? "warm, timed over many calls"
                                         : "warm (in cache), timed over batches of calls"));
    PrintTableHeader();
    TimeAndReport(*wl, PreSumVariants(*wl), o, &rows);
    TimeAndReport(*wl, CalcVariants(*wl), o, &rows);
    if (o.deviance && !shape.tiny) TimeAndReport(*wl, DevianceVariants(*wl), o, &rows);
    std::printf("(%s in %.1f s)\n", shape.name, static_cast<double>(NowNs() - t0) / 1e9);
  }
  if (o.bandwidth) Bandwidth(o, &rows);
  std::printf("\nload average at end: %s\n", LoadAverage().c_str());
  if (!o.tsv.empty()) WriteTsv(o.tsv, rows);
  return 0;
}

}  // namespace
}  // namespace quillet_bench

int main(int argc, char** argv) {
  quillet_bench::Options o;
  if (!quillet_bench::ParseOptions(argc, argv, &o)) return 2;
  if (o.wall_clock) quillet_bench::TimingClock() = CLOCK_MONOTONIC;
  if (!o.step_count.empty()) return quillet_bench::StepCount(o);
  if (!o.count.empty()) return quillet_bench::RunCounted(o, o.count);
  return quillet_bench::RunBenchmarks(o);
}
