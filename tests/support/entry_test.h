// The fixture of GoogleTest suites parameterised over the entries
// (entries.h), or over anything that names one through EntryOf: a case
// whose target this CPU cannot run is skipped, saying so, before it starts.
#ifndef QUILLET_TESTS_ENTRY_TEST_H_
#define QUILLET_TESTS_ENTRY_TEST_H_

#include <gtest/gtest.h>

#include "entries.h"

namespace quillet_test {

inline Entry EntryOf(const Entry& e) { return e; }

template <class Param = Entry>
class EntryTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const Entry e = EntryOf(this->GetParam());
    if (!EntrySupported(e)) {
      GTEST_SKIP() << "this CPU cannot run the " << EntryName(e) << " target";
    }
  }
};

}  // namespace quillet_test

#endif  // QUILLET_TESTS_ENTRY_TEST_H_
