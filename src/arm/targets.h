// The AArch64 targets this build compiles, narrowest first: the one list from
// which the entry points' choice, the tests' and the benchmark's lists of
// targets and the exp/log arrays of the accuracy tests are all made. A new
// target is added here (with its translation units in targets.cmake) and
// nowhere else. Included by kernels.h.
#ifndef QUILLET_ARM_TARGETS_H_
#define QUILLET_ARM_TARGETS_H_

namespace quillet {

using BuiltTargets =
    TargetList<Target::kBaseline, Target::kNeon, Target::kSve256, Target::kSve512>;

// What each target's translation unit defines, in both variants.
template <>
const KernelSet& KernelsOf<Target::kBaseline, ExpLog::kOwn>();
template <>
const KernelSet& KernelsOf<Target::kBaseline, ExpLog::kLibm>();
template <>
const KernelSet& KernelsOf<Target::kNeon, ExpLog::kOwn>();
template <>
const KernelSet& KernelsOf<Target::kNeon, ExpLog::kLibm>();
template <>
const KernelSet& KernelsOf<Target::kSve256, ExpLog::kOwn>();
template <>
const KernelSet& KernelsOf<Target::kSve256, ExpLog::kLibm>();
template <>
const KernelSet& KernelsOf<Target::kSve512, ExpLog::kOwn>();
template <>
const KernelSet& KernelsOf<Target::kSve512, ExpLog::kLibm>();

// The exp and log arrays of each (exp_log_arrays.h).
template <>
const ExpLogSet& ExpLogOf<Target::kBaseline>();
template <>
const ExpLogSet& ExpLogOf<Target::kNeon>();
template <>
const ExpLogSet& ExpLogOf<Target::kSve256>();
template <>
const ExpLogSet& ExpLogOf<Target::kSve512>();

}  // namespace quillet

#endif  // QUILLET_ARM_TARGETS_H_
