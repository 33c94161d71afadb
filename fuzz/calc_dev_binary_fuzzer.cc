// calc_dev_binary against the reference loop on every entry: every target's
// kernels in both exp/log variants, and the exported function with counts that
// may be 0 or negative:
//  - resid_w, info and coef are exact: the same bits as the reference;
//  - with the C library's exp and log, dev is the reference's bits too;
//  - with our exp and log, dev is the same bits on every target, and as far
//    from the reference as 1-ulp exp and log allow (deviance_bound.h: the
//    class of a non-finite result, a bound for a finite one).
// NaNs compare by class. Arrays are exactly as long as their counts
// (AddressSanitizer catches any access past them), and those the call must
// not touch are null.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "bits.h"
#include "deviance_bound.h"
#include "entries.h"
#include "fuzz_problem.h"
#include "kernels.h"
#include "quillet.h"
#include "reference.h"

using quillet_fuzz::Problem;
using quillet_fuzz::Used;

namespace {

struct Outputs {
  explicit Outputs(std::size_t n, std::size_t p)
      : resid_w(n, quillet_test::SentinelNaN()),
        info(p, quillet_test::SentinelNaN()),
        coef(p, quillet_test::SentinelNaN()),
        dev(p, quillet_test::SentinelNaN()) {}
  std::vector<double> resid_w, info, coef, dev;
};

// Runs the reference with the given counts.
Outputs Reference(const Problem& pr, std::int32_t n, std::int32_t p) {
  Outputs out(n > 0 ? pr.n : 0, p > 0 ? pr.p : 0);
  quillet_ref::CalcDevBinary(pr.x.data(), &n, &p, pr.y.data(), pr.mu.data(), pr.eta.data(),
                             pr.var_w.data(), pr.w.data(), out.resid_w.data(),
                             pr.penalty.data(), out.info.data(), out.coef.data(),
                             out.dev.data());
  return out;
}

void ExpectExact(const Problem& pr, const std::string& who, const Outputs& got,
                 const Outputs& want) {
  using quillet_fuzz::ExpectSame;
  ExpectSame(pr, who, "resid_w", got.resid_w.data(), want.resid_w.data(), want.resid_w.size(),
             false);
  ExpectSame(pr, who, "info", got.info.data(), want.info.data(), want.info.size(), true);
  ExpectSame(pr, who, "coef", got.coef.data(), want.coef.data(), want.coef.size(), true);
}

void ExpectWithinBound(const Problem& pr, const std::string& who, const Outputs& got,
                       const Outputs& want, std::size_t n) {
  for (std::size_t i = 0; i < want.dev.size(); ++i) {
    const quillet_test::DevianceExpectation expect = quillet_test::ExpectDeviance(
        n > 0 ? pr.x.data() + i * n : nullptr, n, want.coef[i], pr.y.data(), pr.eta.data(),
        pr.w.data(), want.dev[i]);
    std::string why = "never written";
    if (quillet_test::IsSentinel(got.dev[i]) ||
        !quillet_test::DevianceAcceptable(expect, got.dev[i], &why)) {
      quillet_fuzz::Mismatch(pr, who + ": dev[" + std::to_string(i) + "]", i, why);
    }
  }
}

// The arguments of one call for n rows and p columns (sizes for the kernels,
// the effective counts for the exported function): the arrays that the
// contract says are not read or written for them are null.
struct Args {
  Args(const Problem& pr, std::size_t n, std::size_t p) : out(n, p) {
    const bool rows = n > 0, cols = p > 0, both = rows && cols;
    x = Used(pr.x, both);
    y = Used(pr.y, rows);
    mu = Used(pr.mu, rows);
    eta = Used(pr.eta, both);
    var_w = Used(pr.var_w, both);
    w = Used(pr.w, rows);
    penalty = Used(pr.penalty, cols);
    resid_w = Used(out.resid_w, rows);
    info = Used(out.info, cols);
    coef = Used(out.coef, cols);
    dev = Used(out.dev, cols);
  }
  Outputs out;
  const double *x, *y, *mu, *eta, *var_w, *w, *penalty;
  double *resid_w, *info, *coef, *dev;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Problem pr = quillet_fuzz::Decode(data, size, /*calc=*/true);
  const Problem before = pr;
  const std::int32_t n = static_cast<std::int32_t>(pr.n), p = static_cast<std::int32_t>(pr.p);
  const Outputs want = Reference(pr, n, p);

  std::vector<double> common_dev;  // our exp and log: the same bits on every target
  std::string common_name;
  for (const quillet_test::Entry& e : quillet_fuzz::KernelEntries()) {
    const std::string name = quillet_test::EntryName(e);
    Args a(pr, pr.n, pr.p);
    quillet_test::KernelsOf(e).calc_dev_binary(a.x, pr.n, pr.p, a.y, a.mu, a.eta, a.var_w, a.w,
                                               a.resid_w, a.penalty, a.info, a.coef, a.dev);
    ExpectExact(pr, name, a.out, want);
    if (e.kind == quillet_test::Kind::kLibm) {
      quillet_fuzz::ExpectSame(pr, name, "dev", a.out.dev.data(), want.dev.data(), pr.p, true);
    } else if (common_name.empty()) {
      ExpectWithinBound(pr, name, a.out, want, pr.n);
      common_dev = a.out.dev;
      common_name = name;
    } else {
      quillet_fuzz::ExpectSame(pr, name + " against " + common_name, "dev", a.out.dev.data(),
                               common_dev.data(), pr.p, true);
    }
  }

  // The exported function with the counts as decoded, against the reference
  // given the same counts. Its deviance is that of one of the kernel sets
  // above, so within the bound (and exact for a C library build).
  const std::size_t rows = pr.n_raw > 0 ? pr.n : 0, cols = pr.p_raw > 0 ? pr.p : 0;
  const Outputs expected = Reference(pr, pr.n_raw, pr.p_raw);
  Args a(pr, rows, cols);
  calc_dev_binary(a.x, &pr.n_raw, &pr.p_raw, a.y, a.mu, a.eta, a.var_w, a.w, a.resid_w,
                  a.penalty, a.info, a.coef, a.dev);
  ExpectExact(pr, "exported", a.out, expected);
#if QUILLET_FUZZ_EXPORTED_LIBM
  quillet_fuzz::ExpectSame(pr, "exported", "dev", a.out.dev.data(), expected.dev.data(), cols,
                           true);
#else
  ExpectWithinBound(pr, "exported", a.out, expected, rows);
  if (rows == pr.n && cols == pr.p) {
    quillet_fuzz::ExpectSame(pr, "exported against " + common_name, "dev", a.out.dev.data(),
                             common_dev.data(), cols, true);
  }
#endif

  // Inputs are read-only.
  using quillet_fuzz::ExpectSame;
  ExpectSame(pr, "any", "x (input)", pr.x.data(), before.x.data(), pr.x.size(), false);
  for (auto [name, now, was] : {std::make_tuple("y", &pr.y, &before.y),
                                std::make_tuple("mu", &pr.mu, &before.mu),
                                std::make_tuple("eta", &pr.eta, &before.eta),
                                std::make_tuple("var_w", &pr.var_w, &before.var_w),
                                std::make_tuple("w", &pr.w, &before.w),
                                std::make_tuple("penalty", &pr.penalty, &before.penalty)}) {
    ExpectSame(pr, "any", name, now->data(), was->data(), now->size(), false);
  }
  return 0;
}
