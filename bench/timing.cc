#include "timing.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory.h"

namespace quillet_bench {
namespace {

void FlushWorkload(const Workload& wl, const Variant& v) {
  for (const Buffer* b : wl.inputs()) FlushFromCache(b->data(), b->bytes());
  for (const Buffer* b : v.outputs) FlushFromCache(b->data(), b->bytes());
}

// Warms a variant up and sizes its batches: about sample_ms of calls each.
void SizeBatch(Variant& v, const Options& o) {
  v.run();
  std::uint64_t calls = 1;
  for (;;) {
    const std::uint64_t t0 = NowNs();
    for (std::uint64_t c = 0; c < calls; ++c) v.run();
    const double ns = static_cast<double>(NowNs() - t0);
    if (ns >= 1e6 * o.sample_ms / 4 || calls >= (std::uint64_t{1} << 40)) {
      v.calls = std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(calls * (1e6 * o.sample_ms / std::max(ns, 1.0))));
      return;
    }
    calls *= 4;
  }
}

}  // namespace

void TimeInterleaved(const Workload& wl, std::vector<Variant>& vs, const Options& o) {
  const bool cold = wl.shape->cold;
  if (!cold) {
    for (Variant& v : vs) SizeBatch(v, o);
  }
  const std::size_t count = vs.size();
  // Short batches and more of them for warm workloads: a short sample is more
  // likely to fall between two interruptions of a busy machine.
  const int samples = cold ? o.reps : o.reps * o.warm_samples;
  for (int rep = 0; rep < samples; ++rep) {
    for (std::size_t k = 0; k < count; ++k) {
      Variant& v = vs[(k + static_cast<std::size_t>(rep)) % count];
      if (cold) FlushWorkload(wl, v);
      const std::uint64_t t0 = NowNs();
      for (std::uint64_t c = 0; c < v.calls; ++c) v.run();
      const double ns = static_cast<double>(NowNs() - t0) / static_cast<double>(v.calls);
      v.best_ns = std::min(v.best_ns, ns);
    }
  }
}

}  // namespace quillet_bench
