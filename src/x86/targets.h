// The x86-64 targets this build compiles, narrowest first: the one list from
// which the entry points' choice, the tests' and the benchmark's lists of
// targets and the exp/log arrays of the accuracy tests are all made. A new
// target is added here (with its translation units in targets.cmake) and
// nowhere else. Included by kernels.h.
#ifndef QUILLET_X86_TARGETS_H_
#define QUILLET_X86_TARGETS_H_

namespace quillet {

using BuiltTargets = TargetList<Target::kBaseline, Target::kAvx2, Target::kAvx512>;

// What each target's translation unit defines, in both variants.
template <>
const KernelSet& KernelsOf<Target::kBaseline, ExpLog::kOwn>();
template <>
const KernelSet& KernelsOf<Target::kBaseline, ExpLog::kLibm>();
template <>
const KernelSet& KernelsOf<Target::kAvx2, ExpLog::kOwn>();
template <>
const KernelSet& KernelsOf<Target::kAvx2, ExpLog::kLibm>();
template <>
const KernelSet& KernelsOf<Target::kAvx512, ExpLog::kOwn>();
template <>
const KernelSet& KernelsOf<Target::kAvx512, ExpLog::kLibm>();

// The exp and log arrays of each (exp_log_arrays.h).
template <>
const ExpLogSet& ExpLogOf<Target::kBaseline>();
template <>
const ExpLogSet& ExpLogOf<Target::kAvx2>();
template <>
const ExpLogSet& ExpLogOf<Target::kAvx512>();

// The one-lane kernels (kernels.h) compiled with FMA instructions
// (target_one_lane_fma.cpp), for CPUs where OneLaneFmaSupported().
template <ExpLog kExpLog>
const KernelSet& OneLaneFmaKernels();
template <>
const KernelSet& OneLaneFmaKernels<ExpLog::kOwn>();
template <>
const KernelSet& OneLaneFmaKernels<ExpLog::kLibm>();
// Whether the CPU and OS run OneLaneFmaKernels (AVX and FMA, all in CPUID
// leaf 1: one lookup).
bool OneLaneFmaSupported();

}  // namespace quillet

#endif  // QUILLET_X86_TARGETS_H_
