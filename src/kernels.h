// Internal interface between the exported entry points and the per-target
// kernels. Not installed and not exported: tests and benchmarks link the
// kernels directly to reach every target this machine can run.
#ifndef QUILLET_KERNELS_H_
#define QUILLET_KERNELS_H_

#include <array>
#include <cstddef>

namespace quillet {

// Every target of every architecture; a build compiles those of its own
// (BuiltTargets), and TargetSupported is false for the others.
enum class Target { kBaseline, kAvx2, kAvx512, kNeon, kSve256, kSve512 };

// The exp and log of the deviance: the library's own (the default), or the C
// library's, with which every output is bit-identical to the plain scalar
// loop. Every kernel is compiled in both variants; the library exports the
// second when built with QUILLET_LIBM.
enum class ExpLog { kOwn, kLibm };

// Counts are element counts (0 means none); pointers the kernels do not read
// for those counts may be null, exactly as in the public contract. The shared
// image holds these tables, so they list only what its entry points call; the
// exp and log of the deviance phase over arrays, which only tests call, are in
// exp_log_arrays.h.
struct KernelSet {
  const char* name;
  void (*pre_sum)(const double* x, std::size_t n, std::size_t p, const double* var_w,
                  const double* w, double* sums);
  void (*calc_dev_binary)(const double* x, std::size_t n, std::size_t p, const double* y,
                          const double* mu, const double* eta, const double* var_w,
                          const double* w, double* resid_w, const double* penalty, double* info,
                          double* coef, double* dev);
};

// The kernels of one target in one variant, defined by the target's
// translation unit (target_impl.h); the architecture's targets.h declares
// those its build has.
template <Target kTarget, ExpLog kExpLog>
const KernelSet& KernelsOf();

// exp and log over arrays on one target, for the accuracy tests only
// (exp_log_arrays.h): compiled into the internal static library, never into
// the shared image.
struct ExpLogSet;
template <Target kTarget>
const ExpLogSet& ExpLogOf();

// A list of targets, narrowest first: each architecture's targets.h names
// the targets its build compiles as BuiltTargets, the one list from which
// every choice among them is made.
template <Target... kTargets>
struct TargetList {};

// One lane: the column kernels at a single lane (lanes_scalar.h), without
// blocks, masks, transposes or read-ahead, for calls of a few entries
// (one_lane.h says which). Compiled with the baseline's instructions
// (target_one_lane.cpp), and on x86-64 also with FMA instructions
// (OneLaneFmaKernels, x86/targets.h); all give the bits of every other
// kernel.
template <ExpLog kExpLog>
const KernelSet& OneLaneKernels();
template <>
const KernelSet& OneLaneKernels<ExpLog::kOwn>();
template <>
const KernelSet& OneLaneKernels<ExpLog::kLibm>();

// Whether this CPU and OS can run a target. A pure function of the machine:
// it asks the C library, which read the CPU once when the process started.
bool TargetSupported(Target target);
// The widest supported target.
Target BestTarget();

}  // namespace quillet

#if defined(__aarch64__)
#include "arm/targets.h"
#else
#include "x86/targets.h"
#endif

namespace quillet {

template <Target... kTargets>
constexpr std::array<Target, sizeof...(kTargets)> ArrayOf(TargetList<kTargets...>) {
  return {kTargets...};
}

// The targets this build has kernels for, narrowest first.
inline constexpr auto kBuiltTargets = ArrayOf(BuiltTargets{});

// The kernels of `target` in variant kExpLog; the baseline's for a target this
// build does not have.
template <ExpLog kExpLog, Target... kTargets>
const KernelSet& KernelsAmong(TargetList<kTargets...>, Target target) {
  const KernelSet* set = &KernelsOf<Target::kBaseline, kExpLog>();
  ((target == kTargets ? (void)(set = &KernelsOf<kTargets, kExpLog>()) : (void)0), ...);
  return *set;
}

template <ExpLog kExpLog>
const KernelSet& KernelsFor(Target target) {
  return KernelsAmong<kExpLog>(BuiltTargets{}, target);
}

// Both variants, for the tests and the benchmark (which link both).
inline const KernelSet& KernelsFor(Target target, ExpLog exp_log = ExpLog::kOwn) {
  return exp_log == ExpLog::kLibm ? KernelsFor<ExpLog::kLibm>(target)
                                  : KernelsFor<ExpLog::kOwn>(target);
}

}  // namespace quillet

#endif  // QUILLET_KERNELS_H_
