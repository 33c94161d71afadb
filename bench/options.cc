/*
 * Turns the command line into an Options object in one pass from left to right, writing each
 * setting as soon as its argument is recognised. A later argument therefore overrides an earlier
 * one, and a failed parse leaves the settings made before the error. Workload names are checked
 * against the same table that the usage text prints, so the help and the accepted names stay in
 * step.
 */
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "workloads.h"

namespace quillet_bench {
namespace {

const char* const kUsage =
    "usage: quillet_bench [options]\n"
    "  --workloads=LIST   comma-separated subset of the workloads below (default: all;\n"
    "                     'none' leaves just the bandwidth reference)\n"
    "  --reps=N           repetitions; the best of N is reported (default 5)\n"
    "  --quick            --reps=2 and the workloads marked quick below (well under a minute)\n"
    "  --sample-ms=MS     length of one timed batch for warm workloads (default 4); each\n"
    "                     repetition takes 4 such samples of every variant\n"
    "  --wall-clock       time with the monotonic clock instead of the thread's CPU time\n"
    "  --no-deviance      skip the deviance rows (the deviance alone given coef: the loop,\n"
    "                     and the kernel with our exp/log and with Highway's)\n"
    "  --no-bandwidth     skip the memory-bandwidth reference\n"
    "  --tsv=FILE         also write the table as tab-separated values\n"
    "  --count=KEY        run KEY once between callgrind toggles (valgrind --tool=callgrind\n"
    "                     --collect-atstart=no); KEY is listed by --count=list\n"
    "  --step-count=KEY   count KEY's instructions by ptrace single-stepping\n"
    "  --count-cols=P     columns to use in the counted run (default: the workload's)\n";

void PrintUsage(FILE* out) {
  std::fputs(kUsage, out);
  std::fputs("workloads:\n", out);
  for (const WorkloadShape& s : Shapes()) {
    std::fprintf(out, "  %-21s %s%s\n", s.name, s.what, s.quick ? " (quick)" : "");
  }
}

std::vector<std::string> SplitCommas(const std::string& v) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes v.size() because a trailing comma puts start there, where substr still
  // validly yields an empty string. For "a,,b," start goes 0, 2, 3, 5 and the result is {a, b}. An
  // empty list gives an empty vector, which Options reads as all workloads.
  while (start <= v.size()) {
    const std::size_t comma = v.find(',', start);
    const std::string name = v.substr(start, comma == std::string::npos ? v.npos : comma - start);
    if (!name.empty()) out.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* prefix, std::string* out) {
      const std::size_t len = std::strlen(prefix);
      // The prefixes end in '=', so "--count=" cannot match "--count-cols=8" and the order of
      // these tests does not matter. On a mismatch *out is left alone.
      if (a.compare(0, len, prefix) != 0) return false;
      *out = a.substr(len);
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      PrintUsage(stdout);
      std::exit(0);
    } else if (a == "--quick") {
      // Replaces both earlier choices, so "--reps=9 --quick" runs 2 repetitions while "--quick
      // --reps=9" runs 9 on the quick workloads.
      o->reps = 2;
      o->workloads.clear();
      for (const WorkloadShape& s : Shapes()) {
        if (s.quick) o->workloads.push_back(s.name);
      }
    } else if (value("--reps=", &v)) {
      // atoi gives 0 for text that is not a number, so "--reps=abc" and "--reps=0" both become 1.
      o->reps = std::max(1, std::atoi(v.c_str()));
    } else if (value("--workloads=", &v)) {
      o->workloads = SplitCommas(v);
      for (const std::string& name : o->workloads) {
        // "none" has no entry among the shapes, so it is let through by name.
        if (name != "none" && FindShape(name) == nullptr) {
          std::fprintf(stderr, "unknown workload %s\n", name.c_str());
          PrintUsage(stderr);
          return false;
        }
      }
    } else if (value("--sample-ms=", &v)) {
      o->sample_ms = std::max(1.0, std::atof(v.c_str()));
    } else if (a == "--wall-clock") {
      o->wall_clock = true;
    } else if (a == "--no-deviance") {
      o->deviance = false;
    } else if (a == "--no-bandwidth") {
      o->bandwidth = false;
    } else if (value("--tsv=", &v)) {
      o->tsv = v;
    } else if (value("--count=", &v)) {
      o->count = v;
    } else if (value("--step-count=", &v)) {
      o->step_count = v;
    } else if (value("--count-cols=", &v)) {
      // An explicit 0 becomes 1 column; only omitting the option keeps the default 0, which means
      // all columns.
      o->count_cols = std::max(1, std::atoi(v.c_str()));
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      PrintUsage(stderr);
      return false;
    }
  }
  return true;
}

}  // namespace quillet_bench
