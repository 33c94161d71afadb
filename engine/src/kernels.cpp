// Picks the engine's per-row loops for this CPU, once per process: the
// widest x86-64 level it runs (every level gives the same bits; wider ones
// are faster). Elsewhere there is only the baseline.
#include "kernels.h"

namespace quillet::engine::detail {

namespace base {
extern const Kernels table;
}
#if defined(__x86_64__)
namespace v3 {
extern const Kernels table;
}
namespace v4 {
extern const Kernels table;
}
#endif

std::size_t kernel_levels(const Kernels** out, std::size_t most) {
  std::size_t count = 0;
  auto add = [&](const Kernels& k) {
    if (count < most) out[count] = &k;
    ++count;
  };
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) add(v4::table);
  if (__builtin_cpu_supports("x86-64-v3")) add(v3::table);
#endif
  add(base::table);
  return count;
}

const Kernels& kernels() {
  // Initialised once, thread-safely; read-only afterwards.
  static const Kernels* const chosen = [] {
    const Kernels* levels[3];
    kernel_levels(levels, 3);
    return levels[0];
  }();
  return *chosen;
}

}  // namespace quillet::engine::detail
