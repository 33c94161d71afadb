// The ways a test can call the kernels: every target's kernels with the
// library's own exp and log, the same with the C library's, and the exported
// functions (which pick their target themselves).
#ifndef QUILLET_TESTS_ENTRIES_H_
#define QUILLET_TESTS_ENTRIES_H_

#include <ostream>
#include <string>
#include <vector>

#include "kernels.h"

namespace quillet_test {

enum class Kind { kDefault, kLibm, kExported };

struct Entry {
  Kind kind;
  quillet::Target target;  // unused for kExported
};

inline const quillet::KernelSet& KernelsOf(const Entry& e) {
  return e.kind == Kind::kLibm ? quillet::KernelsForLibm(e.target) : quillet::KernelsFor(e.target);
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

inline void PrintTo(const Entry& e, std::ostream* os) { *os << EntryName(e); }

// Every entry of this build's targets, whether or not this CPU runs them
// (tests skip those).
inline std::vector<Entry> AllEntries() {
  std::vector<Entry> out;
  for (quillet::Target t : quillet::kBuiltTargets) {
    out.push_back({Kind::kDefault, t});
    out.push_back({Kind::kLibm, t});
  }
  out.push_back({Kind::kExported, quillet::Target::kBaseline});
  return out;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_ENTRIES_H_
