# x86-64: the portable baseline (SSE2), AVX2 (x86-64-v3) and AVX-512
# (x86-64-v4), plus the one-lane kernels of tiny calls with the baseline's
# instructions and with FMA. The list of targets is x86/targets.h.
# Included from src/CMakeLists.txt, whose variables it sets.
set(QUILLET_TARGET_SOURCES
  target_baseline.cpp
  x86/target_avx2.cpp
  x86/target_avx512.cpp
  target_one_lane.cpp
  x86/target_one_lane_fma.cpp)
set(QUILLET_EXP_LOG_SOURCES
  exp_log_baseline.cpp
  x86/exp_log_avx2.cpp
  x86/exp_log_avx512.cpp)
set(QUILLET_CPU_SOURCES x86/cpu.cpp)
# Without LZCNT and LAHF/SAHF, which the kernels have no use for, every
# feature these levels let the compiler use is in CPUID leaves 1 and 7, and
# the per-call CPU check (x86/cpu_features.h) reads just those two.
set(QUILLET_NO_LEAF_80000001 -mno-lzcnt -mno-sahf)
# The test-only exp and log arrays of a target (exp_log_*.cpp) share its
# namespace and its inline functions, so they get exactly its flags.
set_source_files_properties(x86/target_avx2.cpp x86/exp_log_avx2.cpp PROPERTIES COMPILE_OPTIONS
  "-march=x86-64-v3;${QUILLET_NO_LEAF_80000001}")
# The one-lane kernels with FMA need FMA and the VEX encoding, nothing outside
# CPUID leaf 1 (-mavx brings SSE3 to SSE4.2 and POPCNT, also leaf 1).
set_source_files_properties(x86/target_one_lane_fma.cpp PROPERTIES COMPILE_OPTIONS "-mavx;-mfma")
# GCC 12.2's AVX-512 shift and shuffle intrinsics pass an "undefined" vector
# through, which its own -W(maybe-)uninitialized then reports inside the
# system header; silence those warnings for these files only.
set_source_files_properties(x86/target_avx512.cpp x86/exp_log_avx512.cpp PROPERTIES COMPILE_OPTIONS
  "-march=x86-64-v4;${QUILLET_NO_LEAF_80000001};$<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized;-Wno-uninitialized>")
