/*
 * Builds the lists of runnable variants that the benchmark times for pre_sum, calc_dev_binary and
 * the deviance alone. For each variant a builder allocates private output buffers and binds two
 * closures to them: run, which TimeInterleaved calls, and check, which compares what the latest
 * run wrote with the workload's reference arrays. The closures hold pointers and references into
 * the Workload, so it must stay alive and in place for as long as the variants are used. Entries
 * this CPU cannot run get no variant, and the scalar loop comes first in each list.
 */
#include "variants.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bits.h"
#include "entries.h"
#include "loops.h"
#include "quillet.h"

namespace quillet_bench {
namespace {

using quillet_test::Entry;
using quillet_test::Kind;

const char* VariantName(Kind kind) {
  switch (kind) {
    case Kind::kDefault:
      return "default";
    case Kind::kLibm:
      return "libm";
    case Kind::kExported:
      return "exported";
  }
  // Reached only by a value that matches none of the cases.
  return "";
}

std::size_t CountDiffering(const double* a, const double* b, std::size_t count) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < count; ++i) k += !quillet_test::SameBits(a[i], b[i]);
  return k;
}

// Largest |a - b| / |b| over the elements; infinite when special values
// differ.
double MaxRelDiff(const double* a, const double* b, std::size_t count) {
  double worst = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Equal elements must be skipped before the finiteness test: an infinity that matches the
    // loop's would otherwise make the whole result infinite.
    if (quillet_test::SameBits(a[i], b[i])) continue;
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return INFINITY;
    const double scale = std::fabs(b[i]);
    // A zero reference has no relative error, so the absolute difference stands in and the
    // division by zero is avoided. With b = 2 and a = 2.0002 the result is about 1e-4; with b = 0
    // and a = 1e-20 it is 1e-20.
    const double d = scale > 0 ? std::fabs(a[i] - b[i]) / scale : std::fabs(a[i] - b[i]);
    worst = std::max(worst, d);
  }
  return worst;
}

// "= loop" when every element has the loop's bits, else the deviation.
std::string DevCheck(const double* got, const double* want, std::size_t count) {
  if (CountDiffering(got, want, count) == 0) return "= loop";
  char buf[96];
  std::snprintf(buf, sizeof buf, "dev rel %.1e", MaxRelDiff(got, want, count));
  return buf;
}

// The vector targets the benchmark builds the kernel's deviance for, and
// whether this CPU runs them with the flags they were built with (Highway's
// static targets need AES and CLMUL besides the vector level).
struct DevianceTarget {
  // Held by reference, so the kernel set has to outlive this entry.
  const DevianceKernels& kernels;
  bool runs;
};

std::vector<DevianceTarget> DevianceTargets() {
  const bool aes_clmul = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  // Both targets are listed whether or not they can run; callers must test `runs` before calling a
  // kernel.
  return {{DevianceKernelsAvx2(), aes_clmul && quillet::TargetSupported(quillet::Target::kAvx2)},
          {DevianceKernelsAvx512(),
           aes_clmul && quillet::TargetSupported(quillet::Target::kAvx512)}};
}

}  // namespace

// The variant builders take only the name from this set, to label the rows that call the exported
// entry points, so the macro has to agree with how those were built.
const quillet::KernelSet& ExportedKernels() {
#ifdef QUILLET_BENCH_EXPORTED_LIBM
  return quillet::KernelsFor(quillet::BestTarget(), quillet::ExpLog::kLibm);
#else
  return quillet::KernelsFor(quillet::BestTarget());
#endif
}

std::vector<Variant> PreSumVariants(const Workload& wl) {
  std::vector<Variant> vs;
  const std::size_t n = static_cast<std::size_t>(wl.n), p = static_cast<std::size_t>(wl.p);
  auto add = [&](const std::string& variant, const std::string& target,
                 std::function<void(double*)> fn) {
    // The closures capture the raw pointer, while v.storage below takes over the ownership. The
    // buffer stays put on the heap, so the pointer remains valid when the Variant is moved or
    // copied.
    auto out = std::make_shared<Buffer>(p);
    Buffer* sums = out.get();
    Variant v;
    v.function = "pre_sum";
    v.variant = variant;
    v.target = target;
    v.run = [fn, sums] { fn(sums->data()); };
    // Meaningful only after run has filled the sums. A single differing element is reported as a
    // bug, with no tolerance.
    v.check = [&wl, sums, p] {
      const std::size_t diff = CountDiffering(sums->data(), wl.ref_sums.data(), p);
      if (diff == 0) return std::string("= loop");
      char buf[96];
      std::snprintf(buf, sizeof buf, "BUG: %zu sums differ from the loop", diff);
      return std::string(buf);
    };
    v.outputs = {sums};
    v.storage = std::move(out);
    vs.push_back(std::move(v));
  };
  const double* x = wl.x.data();
  const double* var_w = wl.var_w.data();
  const double* w = wl.w.data();
  const std::int32_t* np = &wl.n;
  const std::int32_t* pp = &wl.p;
  add("loop", "baseline", [=](double* s) { LoopPreSum(x, np, pp, var_w, w, s); });
  for (const Entry& e : quillet_test::AllEntries()) {
    if (!quillet_test::EntrySupported(e)) continue;
    if (e.kind == Kind::kExported) {
      add(VariantName(e.kind), ExportedKernels().name,
          [=](double* s) { ::pre_sum(x, np, pp, var_w, w, s); });
    } else {
      // The kernel is looked up once here and captured as a value, so the lookup is not part of
      // the timed call.
      const auto fn = quillet_test::KernelsOf(e).pre_sum;
      add(VariantName(e.kind), quillet_test::KernelsOf(e).name,
          [=](double* s) { fn(x, n, p, var_w, w, s); });
    }
  }
  return vs;
}

std::vector<Variant> CalcVariants(const Workload& wl) {
  std::vector<Variant> vs;
  const std::size_t n = static_cast<std::size_t>(wl.n), p = static_cast<std::size_t>(wl.p);
  auto add = [&](const std::string& variant, const std::string& target,
                 std::function<void(DevOutputs*)> fn) {
    auto out = std::make_shared<DevOutputs>(n, p);
    DevOutputs* o = out.get();
    Variant v;
    v.function = "calc_dev_binary";
    v.variant = variant;
    v.target = target;
    v.run = [fn, o] { fn(o); };
    v.check = [&wl, o, n, p] {
      // Everything but dev is exact in every variant; dev is exact in the
      // libm variants.
      std::string bad;
      if (CountDiffering(o->resid.data(), wl.ref_resid.data(), n)) bad += " resid_w";
      if (CountDiffering(o->info.data(), wl.ref_info.data(), p)) bad += " info";
      if (CountDiffering(o->coef.data(), wl.ref_coef.data(), p)) bad += " coef";
      // Each name was appended with a leading space, so mismatches in info and coef read "BUG:
      // differ from the loop: info coef". The deviance is not compared in that case.
      if (!bad.empty()) return "BUG: differ from the loop:" + bad;
      return DevCheck(o->dev.data(), wl.ref_dev.data(), p);
    };
    v.outputs = {&o->resid, &o->info, &o->coef, &o->dev};
    v.storage = std::move(out);
    vs.push_back(std::move(v));
  };
  const double *x = wl.x.data(), *y = wl.y.data(), *mu = wl.mu.data(), *eta = wl.eta.data(),
               *var_w = wl.var_w.data(), *w = wl.w.data(), *pen = wl.penalty.data();
  const std::int32_t* np = &wl.n;
  const std::int32_t* pp = &wl.p;
  add("loop", "baseline", [=](DevOutputs* o) {
    LoopCalcDevBinary(x, np, pp, y, mu, eta, var_w, w, o->resid.data(), pen, o->info.data(),
                      o->coef.data(), o->dev.data());
  });
  for (const Entry& e : quillet_test::AllEntries()) {
    if (!quillet_test::EntrySupported(e)) continue;
    if (e.kind == Kind::kExported) {
      add(VariantName(e.kind), ExportedKernels().name, [=](DevOutputs* o) {
        ::calc_dev_binary(x, np, pp, y, mu, eta, var_w, w, o->resid.data(), pen, o->info.data(),
                          o->coef.data(), o->dev.data());
      });
    } else {
      const auto fn = quillet_test::KernelsOf(e).calc_dev_binary;
      add(VariantName(e.kind), quillet_test::KernelsOf(e).name, [=](DevOutputs* o) {
        fn(x, n, p, y, mu, eta, var_w, w, o->resid.data(), pen, o->info.data(), o->coef.data(),
           o->dev.data());
      });
    }
  }
  return vs;
}

std::vector<DevianceEntry> DevianceEntries() {
  // The loop needs no CPU check, so its `runs` is always true.
  std::vector<DevianceEntry> e = {{"loop", "baseline", &DevianceLoop, true}};
  for (const DevianceTarget& t : DevianceTargets()) {
    e.push_back({"default", t.kernels.target, t.kernels.own, t.runs});
    e.push_back({"highway", t.kernels.target, t.kernels.highway, t.runs});
  }
  return e;
}

std::vector<Variant> DevianceVariants(const Workload& wl) {
  std::vector<Variant> vs;
  const std::size_t n = static_cast<std::size_t>(wl.n), p = static_cast<std::size_t>(wl.p);
  const double *x = wl.x.data(), *y = wl.y.data(), *eta = wl.eta.data(), *w = wl.w.data(),
               *coef = wl.ref_coef.data();
  for (const DevianceEntry& e : DevianceEntries()) {
    if (!e.runs) continue;
    auto out = std::make_shared<Buffer>(p);
    Buffer* dev = out.get();
    Variant v;
    v.function = "deviance";
    v.variant = e.variant;
    v.target = e.target;
    const DevianceFn fn = e.fn;
    v.run = [=] { fn(x, n, p, coef, y, eta, w, dev->data()); };
    v.check = [&wl, dev, p] { return DevCheck(dev->data(), wl.ref_dev.data(), p); };
    // The coefficients are only read here; listing them as outputs makes FlushWorkload evict them
    // too before a cold call.
    v.outputs = {dev, &wl.ref_coef};
    v.storage = std::move(out);
    vs.push_back(std::move(v));
  }
  return vs;
}

void PrintHighwayChecks() {
  for (const DevianceTarget& t : DevianceTargets()) {
    if (!t.runs) continue;
    // The check formats up to 160 bytes into each buffer, so kMessageSize must not be smaller.
    char what[kMessageSize], raw[kMessageSize];
    // `raw` is filled on every call, whereas `what` describes just the first mismatch and is empty
    // when the count is 0.
    const int bad = t.kernels.highway_mismatches(what, raw);
    std::printf("highway terms (%s): unguarded %s; guarded terms on special t: %s%s\n",
                t.kernels.target, raw, bad == 0 ? "all match the C library" : "MISMATCH ",
                bad == 0 ? "" : what);
  }
}

}  // namespace quillet_bench
