// The sets of kernels a test can call, each an Entry: every target's kernels
// with the library's own exp and log, the same with the C library's, and the
// exported functions (which pick their target themselves). This is the one
// list of them; tests, fuzzers and the benchmark iterate AllTargets() or
// AllEntries() rather than naming targets again, so that a new target is
// covered everywhere by adding it here. Free of gtest: the benchmark and the
// fuzzers include it too.
#ifndef QUILLET_TESTS_ENTRIES_H_
#define QUILLET_TESTS_ENTRIES_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "kernels.h"
#include "quillet.h"

namespace quillet_test {

// kDefault: a target's kernels with the library's exp and log; kLibm: the
// same with the C library's; kExported: the exported functions.
enum class Kind { kDefault, kLibm, kExported };

struct Entry {
  Kind kind;
  quillet::Target target;  // unused for kExported
};

// Every target, whether or not this CPU runs it, narrowest first.
inline std::vector<quillet::Target> AllTargets() {
  return {std::begin(quillet::kBuiltTargets), std::end(quillet::kBuiltTargets)};
}

// The kernels of a kDefault or kLibm entry; for kExported, the set the
// exported functions would pick on this CPU is not known, so callers of
// kExported entries call quillet_pre_sum and quillet_calc_dev_binary instead.
inline const quillet::KernelSet& KernelsOf(const Entry& e) {
  return quillet::KernelsFor(e.target,
                             e.kind == Kind::kLibm ? quillet::ExpLog::kLibm : quillet::ExpLog::kOwn);
}

// Whether this CPU runs the entry (the exported functions always run).
inline bool EntrySupported(const Entry& e) {
  return e.kind == Kind::kExported || quillet::TargetSupported(e.target);
}

// A name fit for a test name: "avx2", "avx2_libm", "exported".
inline std::string EntryName(const Entry& e) {
  if (e.kind == Kind::kExported) return "exported";
  std::string name = KernelsOf(e).name;
  for (char& c : name) {
    if (c == '+') c = '_';
  }
  return name;
}

// Found by gtest through argument-dependent lookup, without gtest's headers.
inline void PrintTo(const Entry& e, std::ostream* os) { *os << EntryName(e); }
inline std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << EntryName(e); }

// Every target's kDefault and kLibm entries, then the exported functions;
// entries whose target this CPU does not run are included (callers skip them).
inline std::vector<Entry> AllEntries() {
  std::vector<Entry> out;
  for (quillet::Target t : AllTargets()) {
    out.push_back({Kind::kDefault, t});
    out.push_back({Kind::kLibm, t});
  }
  out.push_back({Kind::kExported, quillet::Target::kBaseline});
  return out;
}

// Both functions through an entry, with the exported functions' arguments.
// The kernels take sizes: they get the counts with 0 for a count of 0 or
// less, and pre_sum's n only when p is positive (the exported pre_sum does not
// read n otherwise, so it may be null).
inline void PreSum(const Entry& e, const double* x, const std::int32_t* n, const std::int32_t* p,
                   const double* var_w, const double* w, double* sums) {
  if (e.kind == Kind::kExported) return pre_sum(x, n, p, var_w, w, sums);
  const std::size_t cols = *p > 0 ? static_cast<std::size_t>(*p) : 0;
  const std::size_t rows = cols > 0 && *n > 0 ? static_cast<std::size_t>(*n) : 0;
  KernelsOf(e).pre_sum(x, rows, cols, var_w, w, sums);
}

inline void CalcDevBinary(const Entry& e, const double* x, const std::int32_t* n,
                          const std::int32_t* p, const double* y, const double* mu,
                          const double* eta, const double* var_w, const double* w,
                          double* resid_w, const double* penalty, double* info, double* coef,
                          double* dev) {
  if (e.kind == Kind::kExported) {
    return calc_dev_binary(x, n, p, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
  }
  const std::size_t rows = *n > 0 ? static_cast<std::size_t>(*n) : 0;
  const std::size_t cols = *p > 0 ? static_cast<std::size_t>(*p) : 0;
  KernelsOf(e).calc_dev_binary(x, rows, cols, y, mu, eta, var_w, w, resid_w, penalty, info, coef,
                               dev);
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_ENTRIES_H_
