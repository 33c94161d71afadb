/*
 * Runs one named computation between two markers so that its instructions can be counted instead
 * of timed. RunCounted looks up the key, builds the workload, makes a warm-up call and then the
 * marked one; under callgrind the markers switch collection. StepCount takes the same path in a
 * forked child with g_stop_at_markers set, which turns the markers into stops, and steps the child
 * from the first stop to the second. It counts the empty key first and subtracts that, so the
 * markers' own cost drops out.
 */
#include "instructions.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Outside Valgrind this client request has no effect, so the binary also runs normally.
#define QUILLET_BENCH_TOGGLE_CALLGRIND() CALLGRIND_TOGGLE_COLLECT
#else
#define QUILLET_BENCH_TOGGLE_CALLGRIND() ((void)0)
#endif

#include "entries.h"
#include "kernels.h"
#include "loops.h"
#include "variants.h"
#include "workloads.h"

namespace quillet_bench {
namespace {

// The region of a key: one call of one way of computing.
struct CountKey {
  std::string key;
  std::function<void(Workload&, DevOutputs*)> run;
};

const char* const kDefaultWorkload = "in_cache_1000x200";

std::vector<CountKey> CountKeys() {
  std::vector<CountKey> keys;
  // The empty region: what is counted here is the markers and the call through run, the baseline
  // that StepCount subtracts.
  keys.push_back({"none", [](Workload&, DevOutputs*) {}});
  keys.push_back({"calc_dev_binary:loop", [](Workload& wl, DevOutputs* o) {
                    LoopCalcDevBinary(wl.x.data(), &wl.n, &wl.p, wl.y.data(), wl.mu.data(),
                                      wl.eta.data(), wl.var_w.data(), wl.w.data(),
                                      o->resid.data(), wl.penalty.data(), o->info.data(),
                                      o->coef.data(), o->dev.data());
                  }});
  for (const quillet_test::Entry& e : quillet_test::AllEntries()) {
    if (e.kind == quillet_test::Kind::kExported) continue;
    const bool libm = e.kind == quillet_test::Kind::kLibm;
    const auto fn = quillet_test::KernelsOf(e).calc_dev_binary;
    // The function pointer is copied into the lambda because the loop's entry is gone by the time
    // the key runs.
    keys.push_back({std::string("calc_dev_binary:") + (libm ? "libm:" : "default:") +
                        quillet::KernelsFor(e.target).name,
                    [fn](Workload& wl, DevOutputs* o) {
                      fn(wl.x.data(), static_cast<std::size_t>(wl.n),
                         static_cast<std::size_t>(wl.p), wl.y.data(), wl.mu.data(),
                         wl.eta.data(), wl.var_w.data(), wl.w.data(), o->resid.data(),
                         wl.penalty.data(), o->info.data(), o->coef.data(), o->dev.data());
                    }});
  }
  for (const DevianceEntry& e : DevianceEntries()) {
    const bool loop = std::string(e.variant) == "loop";
    const DevianceFn fn = e.fn;
    // The loop has no target, so its key is just "deviance:loop"; the others end in a colon and
    // their target.
    keys.push_back({std::string("deviance:") + e.variant + (loop ? "" : std::string(":") + e.target),
                    [fn](Workload& wl, DevOutputs* o) {
                      // The coefficients come from the workload, so o->coef stays untouched and
                      // only dev is written.
                      fn(wl.x.data(), static_cast<std::size_t>(wl.n),
                         static_cast<std::size_t>(wl.p), wl.ref_coef.data(), wl.y.data(),
                         wl.eta.data(), wl.w.data(), o->dev.data());
                    }});
  }
  return keys;
}

// Set only in StepCount's child. In a process without a tracer, SIGSTOP would suspend the program
// until something continued it.
bool g_stop_at_markers = false;

// Kept out of line so that each key executes the same marker instructions, which the subtraction
// of the baseline relies on.
__attribute__((noinline)) void RegionBegin() {
  if (g_stop_at_markers) raise(SIGSTOP);
  QUILLET_BENCH_TOGGLE_CALLGRIND();
}

__attribute__((noinline)) void RegionEnd() {
  // The toggle precedes the stop, mirroring RegionBegin, so raise() stays outside callgrind's
  // collection.
  QUILLET_BENCH_TOGGLE_CALLGRIND();
  if (g_stop_at_markers) raise(SIGSTOP);
}

}  // namespace

// Support for the target is not checked: the caller asked for this code
// explicitly (valgrind, for one, hides AVX-512 from the program while still
// running AVX2).
int RunCounted(const Options& o, const std::string& key) {
  const std::vector<CountKey> keys = CountKeys();
  const CountKey* found = nullptr;
  for (const CountKey& k : keys) {
    if (key == k.key) found = &k;
  }
  if (found == nullptr) {
    // Asking for "list" is a success with status 0; an unknown key prints the same list but
    // returns 2.
    std::fprintf(key == "list" ? stdout : stderr, "%scount keys:\n",
                 key == "list" ? "" : "unknown key; ");
    for (const CountKey& k : keys) std::printf("  %s\n", k.key.c_str());
    return key == "list" ? 0 : 2;
  }
  // Only the first selected workload is used, however many were named.
  const std::string wname = o.workloads.empty() ? kDefaultWorkload : o.workloads.front();
  const WorkloadShape* shape = FindShape(wname);
  if (shape == nullptr) {
    std::fprintf(stderr, "unknown workload %s\n", wname.c_str());
    return 2;
  }
  std::unique_ptr<Workload> wl = MakeWorkload(*shape, o.count_cols);
  DevOutputs out(static_cast<std::size_t>(wl->n), static_cast<std::size_t>(wl->p));
  // Once outside the region: lazy binding of library calls and first touches
  // of the outputs are not the code's own cost.
  found->run(*wl, &out);
  RegionBegin();
  found->run(*wl, &out);
  RegionEnd();
  // Make the result observable so that nothing above is dead code.
  double s = 0;
  for (std::int32_t i = 0; i < wl->p; ++i) s += out.dev[static_cast<std::size_t>(i)];
  std::printf("region %s on %s n=%d p=%d (%zu entries); checksum %.17g\n", found->key.c_str(),
              shape->name, wl->n, wl->p, wl->entries(), s);
  return 0;
}

// Slow (tens of microseconds per instruction on a virtual machine) but exact,
// and it runs any instruction the CPU does.
int StepCount(const Options& o) {
  auto count_key = [&](const std::string& key, std::uint64_t* steps) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      // Must come before the first marker, so that the child's SIGSTOP is reported to the parent
      // as its tracer.
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      g_stop_at_markers = true;
      const int rc = RunCounted(o, key);
      std::fflush(stdout);
      // _Exit skips the parent's inherited exit handlers and does not flush stdio, hence the flush
      // just before it.
      std::_Exit(rc);
    }
    int status = 0;
    // Setup and the warm-up call run at full speed up to here. A child that exits early, for
    // example on an unknown key, is not stopped and the count fails.
    waitpid(child, &status, 0);  // the first marker
    if (!WIFSTOPPED(status)) return false;
    std::uint64_t n = 0;
    for (;;) {
      // The null last argument delivers no signal, so the SIGSTOP that halted the child is
      // discarded and it can go on.
      if (ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr) != 0) return false;
      waitpid(child, &status, 0);
      if (!WIFSTOPPED(status)) return false;
      if (WSTOPSIG(status) == SIGSTOP) break;  // the second marker
      if (WSTOPSIG(status) != SIGTRAP) return false;
      // Each SIGTRAP stop is one executed step; any other signal, such as SIGILL for an
      // instruction the CPU lacks, has already ended the count as failed.
      ++n;
    }
    // Again drops the SIGSTOP, then lets the child print its checksum and exit, and the wait reaps
    // it.
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    waitpid(child, &status, 0);
    *steps = n;
    return true;
  };
  std::uint64_t base = 0, steps = 0;
  // The baseline runs first, and a failure there skips the requested key. If it takes 400 steps
  // and the key 10,400, the report says 10,000.
  if (!count_key("none", &base) || !count_key(o.step_count, &steps)) {
    std::fprintf(stderr, "single-step count of %s failed\n", o.step_count.c_str());
    return 1;
  }
  std::printf("step-count %s: %" PRIu64 " instructions (markers' %" PRIu64 " subtracted)\n",
              o.step_count.c_str(), steps - base, base);
  return 0;
}

}  // namespace quillet_bench
