// The CPU features the x86 targets need, read on every call (the library
// keeps no state). Three questions, each a pure function of the machine:
//  - X86_64V3(): everything the AVX2 target is compiled for (x86-64-v3
//    without LZCNT and LAHF/SAHF, see CMakeLists.txt): CPUID leaf 1 ECX and
//    leaf 7 EBX, with the OS saving YMM state;
//  - X86_64V4Extras(): what the AVX-512 target adds, all in leaf 7 EBX, with
//    the OS saving opmask and ZMM state;
//  - OneLaneFma(): what target_one_lane_fma.cpp is compiled for (AVX, FMA and
//    the SSE levels and POPCNT that -mavx implies), all in leaf 1.
//
// Two ways to answer, chosen when compiling:
//  - glibc's record (<sys/platform/x86.h>, glibc 2.33 and later): the C
//    library ran CPUID and XGETBV once at process start, and
//    __x86_get_cpuid_feature_leaf is a pure lookup, one cheap call per leaf,
//    shared by the checks on one leaf within one function. Its
//    "active" bits already include the OS's register support, and follow
//    GLIBC_TUNABLES=glibc.cpu.hwcaps.
//  - Elsewhere (another C library, or QUILLET_CPU_VIA_CPUID defined), CPUID
//    and XGETBV themselves. CPUID traps to the hypervisor on virtual machines,
//    which costs more than a small call's whole work, so a call reads the
//    leaves it needs once (ReadFeatures), and the entry points do not
//    check at all for calls small enough to run one lane wide on the
//    baseline (kCheapCheck).
//
// The functions live in namespace quillet::QUILLET_CPU_NS ("cpu" unless the
// includer names another), so that a test can compile both ways side by
// side.
#ifndef QUILLET_CPU_FEATURES_H_
#define QUILLET_CPU_FEATURES_H_

#ifndef QUILLET_CPU_NS
#define QUILLET_CPU_NS cpu
#endif

#include <cstdint>

#if !defined(QUILLET_CPU_VIA_CPUID) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#define QUILLET_CPU_VIA_GLIBC 1
// glibc declares its CPU feature queries with C's _Bool, which clang does not
// accept in C++; the two types are the same on every ABI glibc supports.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#endif
#endif

#ifndef QUILLET_CPU_VIA_GLIBC
#include <cpuid.h>
#endif

namespace quillet {
namespace QUILLET_CPU_NS {

struct Features {
  bool x86_64_v3;
  bool x86_64_v4;
};

#ifdef QUILLET_CPU_VIA_GLIBC

constexpr bool kCheapCheck = true;

// Leaf 1 ECX and leaf 7 EBX: x86-64-v3 as the targets are compiled.
inline bool X86_64V3() {
  return CPU_FEATURE_ACTIVE(SSE3) && CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1) &&
         CPU_FEATURE_ACTIVE(SSE4_2) && CPU_FEATURE_ACTIVE(POPCNT) &&
         CPU_FEATURE_ACTIVE(CMPXCHG16B) && CPU_FEATURE_ACTIVE(AVX) && CPU_FEATURE_ACTIVE(FMA) &&
         CPU_FEATURE_ACTIVE(F16C) && CPU_FEATURE_ACTIVE(MOVBE) && CPU_FEATURE_ACTIVE(AVX2) &&
         CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2);
}

// What x86-64-v4 adds, all in leaf 7 EBX.
inline bool X86_64V4Extras() {
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512CD) &&
         CPU_FEATURE_ACTIVE(AVX512BW) && CPU_FEATURE_ACTIVE(AVX512DQ) &&
         CPU_FEATURE_ACTIVE(AVX512VL);
}

inline bool OneLaneFma() {
  return CPU_FEATURE_ACTIVE(SSE3) && CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1) &&
         CPU_FEATURE_ACTIVE(SSE4_2) && CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(AVX) &&
         CPU_FEATURE_ACTIVE(FMA);
}

inline Features ReadFeatures() {
  const bool v3 = X86_64V3();
  return {v3, v3 && X86_64V4Extras()};
}

#else  // CPUID and XGETBV

constexpr bool kCheapCheck = false;

namespace bits {
// Leaf 1 ECX.
constexpr std::uint32_t kSse3 = 1u << 0, kSsse3 = 1u << 9, kFma = 1u << 12, kCx16 = 1u << 13,
                        kSse41 = 1u << 19, kSse42 = 1u << 20, kMovbe = 1u << 22,
                        kPopcnt = 1u << 23, kOsxsave = 1u << 27, kAvx = 1u << 28,
                        kF16c = 1u << 29;
// Leaf 7 (subleaf 0) EBX.
constexpr std::uint32_t kBmi1 = 1u << 3, kAvx2 = 1u << 5, kBmi2 = 1u << 8, kAvx512f = 1u << 16,
                        kAvx512dq = 1u << 17, kAvx512cd = 1u << 28, kAvx512bw = 1u << 30,
                        kAvx512vl = 1u << 31;
// XCR0: the register state the OS saves.
constexpr std::uint64_t kXmmYmm = 0x6, kOpmaskZmm = 0xe0;

constexpr std::uint32_t kOneLaneFmaLeaf1 = kSse3 | kSsse3 | kSse41 | kSse42 | kPopcnt | kAvx | kFma;
constexpr std::uint32_t kV3Leaf1 = kOneLaneFmaLeaf1 | kCx16 | kF16c | kMovbe;
constexpr std::uint32_t kV3Leaf7 = kBmi1 | kAvx2 | kBmi2;
constexpr std::uint32_t kV4Leaf7 = kAvx512f | kAvx512dq | kAvx512cd | kAvx512bw | kAvx512vl;
}  // namespace bits

inline std::uint32_t Leaf1Ecx() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) ? c : 0;
}

inline std::uint32_t Leaf7Ebx() {
  if (__get_cpuid_max(0, nullptr) < 7) return 0;
  unsigned a, b, c, d;
  __cpuid_count(7, 0, a, b, c, d);
  return b;
}

// XCR0, or 0 when the OS has not enabled XSAVE (XGETBV would then fault).
inline std::uint64_t Xcr0(std::uint32_t leaf1_ecx) {
  if ((leaf1_ecx & bits::kOsxsave) == 0) return 0;
  std::uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

inline bool All(std::uint64_t have, std::uint64_t want) { return (have & want) == want; }

inline Features ReadFeatures() {
  const std::uint32_t ecx1 = Leaf1Ecx();
  const std::uint32_t ebx7 = Leaf7Ebx();
  const std::uint64_t xcr0 = Xcr0(ecx1);
  const bool v3 = All(ecx1, bits::kV3Leaf1) && All(ebx7, bits::kV3Leaf7) &&
                  All(xcr0, bits::kXmmYmm);
  const bool v4 = v3 && All(ebx7, bits::kV4Leaf7) && All(xcr0, bits::kXmmYmm | bits::kOpmaskZmm);
  return {v3, v4};
}

inline bool X86_64V3() { return ReadFeatures().x86_64_v3; }
inline bool X86_64V4Extras() {
  const std::uint32_t ebx7 = Leaf7Ebx();
  return All(ebx7, bits::kV4Leaf7) && All(Xcr0(Leaf1Ecx()), bits::kXmmYmm | bits::kOpmaskZmm);
}

inline bool OneLaneFma() {
  const std::uint32_t ecx1 = Leaf1Ecx();
  return All(ecx1, bits::kOneLaneFmaLeaf1) && All(Xcr0(ecx1), bits::kXmmYmm);
}

#endif

}  // namespace QUILLET_CPU_NS
}  // namespace quillet

#endif  // QUILLET_CPU_FEATURES_H_
