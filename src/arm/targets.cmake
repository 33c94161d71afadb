# AArch64: the portable baseline, NEON, and SVE compiled once per vector
# length (the kernels need their lane count at compile time; the CPU check in
# arm/cpu.cpp runs an SVE kernel only at exactly its length), plus the
# one-lane kernels of tiny calls. The list of targets is arm/targets.h.
# Included from src/CMakeLists.txt, whose variables it sets.
set(QUILLET_TARGET_SOURCES
  target_baseline.cpp
  arm/target_neon.cpp
  arm/target_sve256.cpp
  arm/target_sve512.cpp
  target_one_lane.cpp)
set(QUILLET_EXP_LOG_SOURCES
  exp_log_baseline.cpp
  arm/exp_log_neon.cpp
  arm/exp_log_sve256.cpp
  arm/exp_log_sve512.cpp)
set(QUILLET_CPU_SOURCES arm/cpu.cpp)
# The test-only exp and log arrays of a target (exp_log_*.cpp) share its
# namespace and its inline functions, so they get exactly its flags.
foreach(bits 256 512)
  set_source_files_properties(arm/target_sve${bits}.cpp arm/exp_log_sve${bits}.cpp
    PROPERTIES COMPILE_OPTIONS "-march=armv8.2-a+sve;-msve-vector-bits=${bits}")
endforeach()
