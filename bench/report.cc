/*
 * Turns timed variants into the benchmark's table. Report expects each best_ns to be final, finds
 * the loop's time among the variants, derives the per-entry cost and speedup of every row, runs
 * the row's check, then prints it and appends it to the caller's vector. WriteTsv later writes
 * that accumulated vector in one go. The header and the rows repeat the same column widths in two
 * format strings, so a width has to change in both.
 */
#include "report.h"

#include <cstdio>
#include <string>
#include <vector>

namespace quillet_bench {
namespace {

// Wide enough for every workload's name.
constexpr int kNameWidth = 19;

// The unit is chosen before rounding: 1500 gives "1.50 us", while 999.96 still counts as
// nanoseconds and prints "1000.0 ns".
std::string FormatTime(double ns) {
  char buf[32];
  if (ns < 1e3) {
    std::snprintf(buf, sizeof buf, "%.1f ns", ns);
  } else if (ns < 1e6) {
    std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f s", ns / 1e9);
  }
  return buf;
}

void PrintRow(const Row& r) {
  char speed[32];
  std::snprintf(speed, sizeof speed, "%.2fx", r.speedup);
  std::printf("%-*s %-17s %-9s %-13s %10.3f %10s %9s  %s\n", kNameWidth, r.workload.c_str(),
              r.function.c_str(), r.variant.c_str(), r.target.c_str(), r.ns_per_entry,
              FormatTime(r.ns_per_call).c_str(), speed, r.check.c_str());
  // Shows each finished row at once even when stdout is a pipe or a file, which would otherwise be
  // block buffered.
  std::fflush(stdout);
}

}  // namespace

void PrintTableHeader() {
  std::printf("%-*s %-17s %-9s %-13s %10s %10s %9s  %s\n", kNameWidth, "workload", "function",
              "variant", "target", "ns/entry", "per call", "speedup", "check");
}

void Report(const Workload& wl, const std::vector<Variant>& vs, std::vector<Row>* rows) {
  // Found in a pass of its own so that the loop may stand anywhere in vs; without one it stays 0
  // and every speedup prints as 0.00x.
  double loop_ns = 0;
  for (const Variant& v : vs) {
    if (v.variant == "loop") loop_ns = v.best_ns;
  }
  for (const Variant& v : vs) {
    Row r;
    r.workload = wl.shape->name;
    r.function = v.function;
    r.variant = v.variant;
    r.target = v.target;
    r.ns_per_call = v.best_ns;
    r.ns_per_entry = v.best_ns / static_cast<double>(wl.entries());
    r.speedup = loop_ns / v.best_ns;
    // The check reads what the variant's last run left in its buffers, so it has to come after the
    // timing.
    r.check = v.check ? v.check() : "";
    PrintRow(r);
    rows->push_back(r);
  }
}

void WriteTsv(const std::string& path, const std::vector<Row>& rows) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    return;
  }
  std::fprintf(f, "workload\tfunction\tvariant\ttarget\tns_per_entry\tns_per_call\tspeedup\tcheck\n");
  for (const Row& r : rows) {
    std::fprintf(f, "%s\t%s\t%s\t%s\t%.6g\t%.6g\t%.4g\t%s\n", r.workload.c_str(),
                 r.function.c_str(), r.variant.c_str(), r.target.c_str(), r.ns_per_entry,
                 r.ns_per_call, r.speedup, r.check.c_str());
  }
  std::fclose(f);
}

}  // namespace quillet_bench
