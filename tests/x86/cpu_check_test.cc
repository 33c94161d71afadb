// The CPUID/XGETBV way of reading CPU features (src/cpu_features.h, used
// where glibc's <sys/platform/x86.h> is missing), compiled here on purpose,
// against glibc's record on this machine: every bit it reads must mean the
// feature glibc names, and every question must get the library's answer.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#define QUILLET_CPU_VIA_CPUID 1
#define QUILLET_CPU_NS cpuid_check
#include "x86/cpu_features.h"
#include "kernels.h"

#if __has_include(<sys/platform/x86.h>)
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define QUILLET_TEST_HAVE_GLIBC_CPU 1
#endif

namespace {

namespace fallback = quillet::cpuid_check;

#ifdef QUILLET_TEST_HAVE_GLIBC_CPU

// Each bit the fallback tests, against the presence glibc reports for the
// feature of that name (presence: what CPUID says, before the OS's register
// support and GLIBC_TUNABLES are taken into account).
TEST(CpuidFallback, EveryBitIsTheFeatureGlibcNames) {
  const std::uint32_t ecx1 = fallback::Leaf1Ecx();
  const std::uint32_t ebx7 = fallback::Leaf7Ebx();
  namespace b = fallback::bits;
  const struct {
    const char* name;
    bool glibc;
    bool ours;
  } cases[] = {
      {"SSE3", CPU_FEATURE_PRESENT(SSE3), (ecx1 & b::kSse3) != 0},
      {"SSSE3", CPU_FEATURE_PRESENT(SSSE3), (ecx1 & b::kSsse3) != 0},
      {"FMA", CPU_FEATURE_PRESENT(FMA), (ecx1 & b::kFma) != 0},
      {"CMPXCHG16B", CPU_FEATURE_PRESENT(CMPXCHG16B), (ecx1 & b::kCx16) != 0},
      {"SSE4_1", CPU_FEATURE_PRESENT(SSE4_1), (ecx1 & b::kSse41) != 0},
      {"SSE4_2", CPU_FEATURE_PRESENT(SSE4_2), (ecx1 & b::kSse42) != 0},
      {"MOVBE", CPU_FEATURE_PRESENT(MOVBE), (ecx1 & b::kMovbe) != 0},
      {"POPCNT", CPU_FEATURE_PRESENT(POPCNT), (ecx1 & b::kPopcnt) != 0},
      {"OSXSAVE", CPU_FEATURE_PRESENT(OSXSAVE), (ecx1 & b::kOsxsave) != 0},
      {"AVX", CPU_FEATURE_PRESENT(AVX), (ecx1 & b::kAvx) != 0},
      {"F16C", CPU_FEATURE_PRESENT(F16C), (ecx1 & b::kF16c) != 0},
      {"BMI1", CPU_FEATURE_PRESENT(BMI1), (ebx7 & b::kBmi1) != 0},
      {"AVX2", CPU_FEATURE_PRESENT(AVX2), (ebx7 & b::kAvx2) != 0},
      {"BMI2", CPU_FEATURE_PRESENT(BMI2), (ebx7 & b::kBmi2) != 0},
      {"AVX512F", CPU_FEATURE_PRESENT(AVX512F), (ebx7 & b::kAvx512f) != 0},
      {"AVX512DQ", CPU_FEATURE_PRESENT(AVX512DQ), (ebx7 & b::kAvx512dq) != 0},
      {"AVX512CD", CPU_FEATURE_PRESENT(AVX512CD), (ebx7 & b::kAvx512cd) != 0},
      {"AVX512BW", CPU_FEATURE_PRESENT(AVX512BW), (ebx7 & b::kAvx512bw) != 0},
      {"AVX512VL", CPU_FEATURE_PRESENT(AVX512VL), (ebx7 & b::kAvx512vl) != 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.glibc) << c.name;
}

#endif

// GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,... makes glibc's answers differ from
// the CPU's on purpose; CPUID cannot know.
bool HwcapsTuned() {
  const char* t = std::getenv("GLIBC_TUNABLES");
  return t != nullptr && std::strstr(t, "glibc.cpu.hwcaps") != nullptr;
}

TEST(CpuidFallback, AnswersAsTheLibraryDoes) {
  if (HwcapsTuned()) GTEST_SKIP() << "GLIBC_TUNABLES changes what glibc reports";
  const fallback::Features f = fallback::ReadFeatures();
  EXPECT_EQ(f.x86_64_v3, quillet::TargetSupported(quillet::Target::kAvx2));
  EXPECT_EQ(f.x86_64_v4, quillet::TargetSupported(quillet::Target::kAvx512));
  EXPECT_EQ(fallback::X86_64V3(), f.x86_64_v3);
  EXPECT_EQ(fallback::X86_64V4Extras() && f.x86_64_v3, f.x86_64_v4);
  EXPECT_EQ(fallback::OneLaneFma(), quillet::OneLaneFmaSupported());
  const quillet::Target best = f.x86_64_v4   ? quillet::Target::kAvx512
                               : f.x86_64_v3 ? quillet::Target::kAvx2
                                             : quillet::Target::kBaseline;
  EXPECT_EQ(best, quillet::BestTarget());
  EXPECT_FALSE(fallback::kCheapCheck);
}

}  // namespace
