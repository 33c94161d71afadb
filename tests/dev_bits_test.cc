// The same bits on every architecture. tests/data/dev_bits.tsv holds
// problems and the outputs an x86-64 machine computed for them (written by
// tests/data/gen_dev_bits.cc); every target of this build that the CPU runs,
// in both exp/log variants, and the exported functions must reproduce them:
//  - sums, resid_w, info and coef, which involve no exp or log: the table's
//    bits in both variants;
//  - dev with the library's own exp and log: the table's bits, the promise
//    that the deviance is the same on every CPU;
//  - dev with the C library's exp and log: the plain loop's bits on this
//    machine (C libraries need not agree across architectures, so the
//    table's deviance does not apply).
// Any NaN matches any NaN: which NaN is not specified, and x86-64 and AArch64
// make different default NaNs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bits.h"
#include "dev_bits_table.h"
#include "deviance_bound.h"
#include "entries.h"
#include "entry_test.h"
#include "kernels.h"
#include "quillet.h"
#include "reference.h"

#ifndef QUILLET_TEST_LIBM_BUILD
#define QUILLET_TEST_LIBM_BUILD 0
#endif

namespace {

using quillet_test::DevBitsCase;
using quillet_test::Entry;
using quillet_test::Kind;

const std::vector<DevBitsCase>& Table() {
  static const std::vector<DevBitsCase> cases = [] {
    std::vector<DevBitsCase> read;
    std::string error;
    if (!quillet_test::ReadDevBitsTable(QUILLET_DEV_BITS_TABLE, &read, &error)) {
      ADD_FAILURE() << error;
      read.clear();
    }
    return read;
  }();
  return cases;
}

::testing::AssertionResult SameBitsAs(const char* what, const std::vector<double>& got,
                                      const std::vector<double>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << what << ": " << got.size() << " values, want " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!quillet_test::SameBits(got[i], want[i])) {
      return ::testing::AssertionFailure()
             << what << "[" << i << "]: got " << quillet_test::Show(got[i]) << ", want "
             << quillet_test::Show(want[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// The outputs of one case as the plain loop computes them here.
DevBitsCase PlainLoop(const DevBitsCase& c) {
  DevBitsCase out = c;
  const std::int32_t n = c.n(), p = c.p();
  quillet_ref::PreSum(c.x.data(), &n, &p, c.var_w.data(), c.w.data(), out.sums.data());
  quillet_ref::CalcDevBinary(c.x.data(), &n, &p, c.y.data(), c.mu.data(), c.eta.data(),
                             c.var_w.data(), c.w.data(), out.resid_w.data(), c.penalty.data(),
                             out.info.data(), out.coef.data(), out.dev.data());
  return out;
}

// The outputs of one case through an entry, each output array filled with a
// canary first.
DevBitsCase RunEntry(const Entry& e, const DevBitsCase& c) {
  DevBitsCase out = c;
  for (std::vector<double>* v : {&out.sums, &out.resid_w, &out.info, &out.coef, &out.dev}) {
    v->assign(v->size(), -12345.0);
  }
  const std::int32_t n = c.n(), p = c.p();
  if (e.kind == Kind::kExported) {
    pre_sum(c.x.data(), &n, &p, c.var_w.data(), c.w.data(), out.sums.data());
    calc_dev_binary(c.x.data(), &n, &p, c.y.data(), c.mu.data(), c.eta.data(), c.var_w.data(),
                    c.w.data(), out.resid_w.data(), c.penalty.data(), out.info.data(),
                    out.coef.data(), out.dev.data());
    return out;
  }
  const quillet::KernelSet& k = quillet_test::KernelsOf(e);
  const std::size_t rows = c.y.size(), cols = c.penalty.size();
  k.pre_sum(c.x.data(), rows, cols, c.var_w.data(), c.w.data(), out.sums.data());
  k.calc_dev_binary(c.x.data(), rows, cols, c.y.data(), c.mu.data(), c.eta.data(), c.var_w.data(),
                    c.w.data(), out.resid_w.data(), c.penalty.data(), out.info.data(),
                    out.coef.data(), out.dev.data());
  return out;
}

// The table itself: its exact outputs are the plain loop's bits here too, and
// its deviances are ones that 1-ulp exp and log can give. This catches a
// table written by a faulty build or damaged since.
TEST(DevBitsTable, AgreesWithThePlainLoop) {
  ASSERT_FALSE(Table().empty()) << "no cases in " << QUILLET_DEV_BITS_TABLE;
  for (const DevBitsCase& c : Table()) {
    SCOPED_TRACE("case " + c.name);
    const DevBitsCase loop = PlainLoop(c);
    EXPECT_TRUE(SameBitsAs("sums", c.sums, loop.sums));
    EXPECT_TRUE(SameBitsAs("resid_w", c.resid_w, loop.resid_w));
    EXPECT_TRUE(SameBitsAs("info", c.info, loop.info));
    EXPECT_TRUE(SameBitsAs("coef", c.coef, loop.coef));
    const std::size_t n = c.y.size();
    for (std::size_t i = 0; i < c.dev.size(); ++i) {
      const quillet_test::DevianceExpectation expect = quillet_test::ExpectDeviance(
          c.x.data() + i * n, n, loop.coef[i], c.y.data(), c.eta.data(), c.w.data(), loop.dev[i]);
      std::string why;
      EXPECT_TRUE(quillet_test::DevianceAcceptable(expect, c.dev[i], &why))
          << "dev[" << i << "]: " << why;
    }
  }
}

using DevBits = quillet_test::EntryTest<>;

TEST_P(DevBits, ReproducesTheTable) {
  const Entry& e = GetParam();
  const bool libm_dev =
      e.kind == Kind::kLibm || (e.kind == Kind::kExported && QUILLET_TEST_LIBM_BUILD);
  ASSERT_FALSE(Table().empty()) << "no cases in " << QUILLET_DEV_BITS_TABLE;
  for (const DevBitsCase& c : Table()) {
    SCOPED_TRACE("case " + c.name + " (n = " + std::to_string(c.n()) +
                 ", p = " + std::to_string(c.p()) + ")");
    const DevBitsCase got = RunEntry(e, c);
    EXPECT_TRUE(SameBitsAs("sums", got.sums, c.sums));
    EXPECT_TRUE(SameBitsAs("resid_w", got.resid_w, c.resid_w));
    EXPECT_TRUE(SameBitsAs("info", got.info, c.info));
    EXPECT_TRUE(SameBitsAs("coef", got.coef, c.coef));
    if (libm_dev) {
      EXPECT_TRUE(SameBitsAs("dev (against the plain loop)", got.dev, PlainLoop(c).dev));
    } else {
      EXPECT_TRUE(SameBitsAs("dev", got.dev, c.dev));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllEntries, DevBits, ::testing::ValuesIn(quillet_test::AllEntries()),
                         [](const ::testing::TestParamInfo<Entry>& info) {
                           return quillet_test::EntryName(info.param);
                         });

}  // namespace
