# Cross-compiling for AArch64 Linux with Debian's GNU toolchain
# (g++-aarch64-linux-gnu), running the programs it builds under qemu-user
# (qemu-user): ctest, and GoogleTest's test discovery at build time, go
# through CMAKE_CROSSCOMPILING_EMULATOR. The CPU qemu emulates comes from the
# environment, QEMU_CPU (for instance max,sve256=on, or max,sve=off), so one
# build runs under every configuration.
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Packages built for AArch64 outside the sysroot (GoogleTest, an installed
# Quillet) are named by their <Package>_DIR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUILLET_CROSS_TRIPLE aarch64-linux-gnu)
set(QUILLET_CROSS_SYSROOT /usr/${QUILLET_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${QUILLET_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUILLET_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${QUILLET_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The library links with LLD where the compiler can use it (src/CMakeLists.txt
# checks -fuse-ld=lld): LLD gives the image exactly its two exported names.
# A GCC cross compiler looks for that linker under its own name
# (aarch64-linux-gnu-ld.lld), which no package installs; LLVM's ld.lld links
# AArch64 too, and -B makes GCC look in a directory holding a link to it.
find_program(QUILLET_LLD ld.lld)
if(QUILLET_LLD)
  set(QUILLET_LLD_DIR ${CMAKE_BINARY_DIR}/quillet-cross-lld)
  file(MAKE_DIRECTORY ${QUILLET_LLD_DIR})
  file(CREATE_LINK ${QUILLET_LLD} ${QUILLET_LLD_DIR}/ld.lld SYMBOLIC)
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-B${QUILLET_LLD_DIR}")
  endforeach()
endif()

find_program(QUILLET_QEMU_AARCH64 qemu-aarch64)
if(QUILLET_QEMU_AARCH64)
  # -L: the target's dynamic loader and libraries.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLET_QEMU_AARCH64} -L ${QUILLET_CROSS_SYSROOT})
endif()
