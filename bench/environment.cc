/*
 * Prints the header that says under which conditions the figures were taken. PrintEnvironment
 * gathers text from small helpers that read /proc, the CPUID instruction and the scheduler's
 * affinity mask, and adds the kernel targets and the run's options. The helpers that read /proc or
 * the affinity mask return "unknown" when the read fails, so the report still prints.
 */
#include "environment.h"

#include <sched.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "entries.h"
#include "kernels.h"
#include "variants.h"

namespace quillet_bench {
namespace {

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The first matching line is enough, although the file repeats it for each logical CPU.
    if (line.compare(0, 10, "model name") == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

std::string CpuBrand() {
  // Leaves 0x80000002 to 0x80000004 each return 16 bytes of the brand string in EAX, EBX, ECX and
  // EDX, so the registers must be stored in that order to read as text.
  unsigned r[12] = {};
  for (unsigned i = 0; i < 3; ++i) {
    __asm__ volatile("cpuid"
                     : "=a"(r[4 * i]), "=b"(r[4 * i + 1]), "=c"(r[4 * i + 2]), "=d"(r[4 * i + 3])
                     : "a"(0x80000002u + i), "c"(0));
  }
  // The 48 bytes may fill the array without a terminator, so a 49th is added.
  char s[49];
  std::memcpy(s, r, 48);
  s[48] = '\0';
  std::string brand(s);
  while (!brand.empty() && brand.back() == ' ') brand.pop_back();
  return brand;
}

std::string Affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's own mask.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string cpus;
  int count = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!cpus.empty()) cpus += ",";
    cpus += std::to_string(c);
    ++count;
  }
  return (count == 1 ? "pinned to CPU " : "runs on CPUs ") + cpus;
}

}  // namespace

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  // Read as words, not numbers, so the figures are repeated exactly as the kernel wrote them.
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

void PrintEnvironment(const Options& o) {
  std::printf("quillet_bench\n");
  std::printf("CPU: %s (CPUID brand: %s), %s\n", CpuModel().c_str(), CpuBrand().c_str(),
              Affinity().c_str());
  std::string targets;
  for (quillet::Target t : quillet_test::AllTargets()) {
    if (!quillet::TargetSupported(t)) continue;
    if (!targets.empty()) targets += ", ";
    targets += quillet::KernelsFor(t).name;
  }
  std::printf("targets this CPU runs: %s\n", targets.c_str());
  std::printf("exported pre_sum/calc_dev_binary use: %s (BestTarget)\n",
              ExportedKernels().name);
  std::printf("compiler: %s, build type %s; best of %d repetitions (x%d batches when warm), "
              "variants interleaved\n",
              __VERSION__, QUILLET_BENCH_BUILD_TYPE, o.reps, o.warm_samples);
  // The label follows the option and does not look at TimingClock(), so the two have to be set in
  // agreement.
  std::printf("clock: %s\n", o.wall_clock ? "monotonic wall clock"
                                          : "thread CPU time (time descheduled is excluded)");
  std::printf("load average at start: %s (the machine is shared: compare ratios, not runs)\n",
              LoadAverage().c_str());
  std::printf(
      "loop = the straightforward scalar loop (reference.h); libm = kernels with the C "
      "library's exp/log\n(bit-identical); default = kernels with our exp/log; exported = the "
      "shared library's entry points;\nhighway = the kernel's deviance with Highway's exp/log.\n");
}

}  // namespace quillet_bench
