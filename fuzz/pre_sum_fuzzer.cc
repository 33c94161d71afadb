// pre_sum against the reference loop, on every entry's kernels (both exp/log
// variants of every target: the sums involve neither, so all must agree bit
// for bit) and
// through the exported function with counts that may be 0 or negative.
// Arrays are exactly as long as their counts (AddressSanitizer catches any
// access past them), and those the call must not touch are null.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bits.h"
#include "entries.h"
#include "fuzz_problem.h"
#include "kernels.h"
#include "quillet.h"
#include "reference.h"

using quillet_fuzz::Problem;
using quillet_fuzz::Used;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Problem pr = quillet_fuzz::Decode(data, size, /*calc=*/false);
  const Problem before = pr;
  const std::int32_t n = static_cast<std::int32_t>(pr.n), p = static_cast<std::int32_t>(pr.p);
  std::vector<double> want(pr.p);
  quillet_ref::PreSum(pr.x.data(), &n, &p, pr.var_w.data(), pr.w.data(), want.data());

  // The kernels take sizes: nothing is read from the rows when n = 0, and
  // nothing at all happens when p = 0.
  const bool rows = pr.n > 0 && pr.p > 0;
  for (const quillet_test::Entry& e : quillet_fuzz::KernelEntries()) {
    std::vector<double> sums(pr.p, quillet_test::SentinelNaN());
    quillet_test::KernelsOf(e).pre_sum(Used(pr.x, rows), pr.n, pr.p, Used(pr.var_w, rows),
                                       Used(pr.w, rows), Used(sums, pr.p > 0));
    quillet_fuzz::ExpectSame(pr, quillet_test::EntryName(e), "sums", sums.data(), want.data(),
                             pr.p, true);
  }

  // The exported function with the counts as decoded: for p <= 0 it reads
  // neither n nor any array and writes nothing; for n <= 0 it writes +0.0
  // sums without reading x, var_w or w.
  const std::size_t cols = pr.p_raw > 0 ? pr.p : 0;
  const bool read_rows = cols > 0 && pr.n_raw > 0;
  std::vector<double> expected(cols);
  quillet_ref::PreSum(pr.x.data(), &pr.n_raw, &pr.p_raw, pr.var_w.data(), pr.w.data(),
                      expected.data());
  std::vector<double> sums(cols, quillet_test::SentinelNaN());
  pre_sum(Used(pr.x, read_rows), cols > 0 ? &pr.n_raw : nullptr, &pr.p_raw,
          Used(pr.var_w, read_rows), Used(pr.w, read_rows), Used(sums, cols > 0));
  quillet_fuzz::ExpectSame(pr, "exported", "sums", sums.data(), expected.data(), cols, true);

  // Inputs are read-only.
  quillet_fuzz::ExpectSame(pr, "any", "x (input)", pr.x.data(), before.x.data(), pr.x.size(),
                           false);
  quillet_fuzz::ExpectSame(pr, "any", "var_w (input)", pr.var_w.data(), before.var_w.data(),
                           pr.n, false);
  quillet_fuzz::ExpectSame(pr, "any", "w (input)", pr.w.data(), before.w.data(), pr.n, false);
  return 0;
}
