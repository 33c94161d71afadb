// Internal interface between the exported entry points and the per-target
// kernels. Not installed and not exported: tests and benchmarks link the
// kernels directly to reach every target this machine can run.
#ifndef QUILLET_KERNELS_H_
#define QUILLET_KERNELS_H_

#include <cstddef>

namespace quillet {

// Every target of every architecture; a build compiles those of its own
// (kBuiltTargets), and TargetSupported is false for the others.
enum class Target { kBaseline, kAvx2, kAvx512, kNeon, kSve256, kSve512 };

// The targets this build has kernels for, narrowest first. KernelsFor any
// other target gives the baseline's kernels.
#if defined(__aarch64__)
inline constexpr Target kBuiltTargets[] = {Target::kBaseline, Target::kNeon, Target::kSve256,
                                           Target::kSve512};
#else
inline constexpr Target kBuiltTargets[] = {Target::kBaseline, Target::kAvx2, Target::kAvx512};
#endif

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

// The fewest lanes of any vector target (AVX2's). pre_sum over fewer columns
// runs one lane wide on every target, with the same arithmetic, so the entry
// point runs the baseline's without asking the CPU.
#if defined(__aarch64__)
// (On AArch64, NEON's two.)
constexpr std::size_t kFewestVectorLanes = 2;
#else
constexpr std::size_t kFewestVectorLanes = 4;
#endif
// pre_sum over at most this many entries goes straight to the baseline's
// kernel too (every target gives the same bits): the CPU check and the call
// through the kernel table would cost more than the vector kernels save.
constexpr std::size_t kFewestEntriesForVectors = 32;

// pre_sum one lane wide, compiled for the baseline: the same function as
// BaselineKernels().pre_sum, called directly.
void BaselinePreSum(const double* x, std::size_t n, std::size_t p, const double* var_w,
                    const double* w, double* sums);
void BaselinePreSumLibm(const double* x, std::size_t n, std::size_t p, const double* var_w,
                        const double* w, double* sums);

// calc_dev_binary over at most this many entries runs one column and one row
// at a time (one_lane.h), with the same bits: for a call this small the
// vector kernels' set-up costs more than their lanes save.
constexpr std::size_t kMostEntriesForOneLane = 4;

// The deviance term of one entry for it (a DevianceTermFn of one_lane.h),
// compiled with FMA instructions (for CPUs where OneLaneFmaSupported()) and
// for the baseline; the Libm names use the C library's exp and log.
double OneLaneDevianceTermFma(double t, double a, double w);
double OneLaneDevianceTermBaseline(double t, double a, double w);
double OneLaneDevianceTermFmaLibm(double t, double a, double w);
double OneLaneDevianceTermBaselineLibm(double t, double a, double w);

// Kernels with our own exp and log in the deviance phase.
const KernelSet& BaselineKernels();
const KernelSet& Avx2Kernels();
const KernelSet& Avx512Kernels();
// AArch64 builds only: NEON, and SVE compiled for one vector length each.
const KernelSet& NeonKernels();
const KernelSet& Sve256Kernels();
const KernelSet& Sve512Kernels();
const KernelSet& KernelsFor(Target target);

// The same kernels with the C library's exp and log, one lane at a time: every
// output is then bit-identical to the plain scalar loop. The library exports
// these when built with QUILLET_LIBM.
const KernelSet& BaselineKernelsLibm();
const KernelSet& Avx2KernelsLibm();
const KernelSet& Avx512KernelsLibm();
const KernelSet& NeonKernelsLibm();
const KernelSet& Sve256KernelsLibm();
const KernelSet& Sve512KernelsLibm();
const KernelSet& KernelsForLibm(Target target);

// Whether this CPU and OS can run a target. A pure function of the machine:
// it asks the C library, which read the CPU once when the process started.
bool TargetSupported(Target target);
// The widest supported target.
Target BestTarget();
// Whether the CPU and OS run OneLaneDevianceTermFma (AVX and FMA, all in CPUID
// leaf 1: one lookup).
bool OneLaneFmaSupported();

}  // namespace quillet

#endif  // QUILLET_KERNELS_H_
