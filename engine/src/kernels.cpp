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
#if defined(__clang__)
  // Clang's builtin knows no level names (before version 16) and not every
  // feature of the levels: the ones it knows decide. Every CPU with AVX2,
  // BMI2 and FMA also has the rest of x86-64-v3 (LZCNT, MOVBE, F16C).
  const bool v3_ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                     __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma");
  const bool v4_ok = v3_ok && __builtin_cpu_supports("avx512f") &&
                     __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd") &&
                     __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#else
  const bool v3_ok = __builtin_cpu_supports("x86-64-v3");
  const bool v4_ok = __builtin_cpu_supports("x86-64-v4");
#endif
  if (v4_ok) add(v4::table);
  if (v3_ok) add(v3::table);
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
