# AArch64: the portable baseline, NEON, and SVE compiled once per vector
# length (the kernels need their lane count at compile time; the CPU check in
# arm/cpu.cpp runs an SVE kernel only at exactly its length). Included from
# src/CMakeLists.txt, whose variables it sets.
set(QUILLET_TARGET_SOURCES
  target_baseline.cpp
  arm/target_neon.cpp
  arm/target_sve256.cpp
  arm/target_sve512.cpp
  kernel_select.cpp)
set(QUILLET_CPU_SOURCES arm/cpu.cpp)
foreach(bits 256 512)
  set_source_files_properties(arm/target_sve${bits}.cpp PROPERTIES COMPILE_OPTIONS
    "-march=armv8.2-a+sve;-msve-vector-bits=${bits}")
endforeach()
