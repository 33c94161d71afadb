// TargetSupported and BestTarget from the checks of cpu_features.h, which
// also says what each check costs.
#include "x86/cpu_features.h"
#include "kernels.h"

namespace quillet {

bool TargetSupported(Target target) {
  switch (target) {
    case Target::kBaseline:
      return true;
    case Target::kAvx2:
      return cpu::X86_64V3();
    case Target::kAvx512:
      return cpu::ReadFeatures().x86_64_v4;
    default:  // the targets of another architecture
      break;
  }
  return false;
}

Target BestTarget() {
  const cpu::Features f = cpu::ReadFeatures();
  if (f.x86_64_v4) return Target::kAvx512;
  return f.x86_64_v3 ? Target::kAvx2 : Target::kBaseline;
}

bool OneLaneFmaSupported() { return cpu::OneLaneFma(); }

}  // namespace quillet
