#!/usr/bin/env bash
# AArch64 Linux under emulation: cross-compiles the library and its
# GoogleTest suite with Debian's GNU toolchain (cmake/aarch64-linux-gnu.cmake)
# and runs them under qemu-user, with the installed copy's consumers (C and
# C++ through the CMake package, a dlopen host), one build under four CPUs:
#
#   QEMU_CPU         kernel of the exported functions   tests
#   max,sve=off      neon                               the whole suite
#   max,sve128=on    neon (no SVE kernel at 128 bits)   the exported functions'
#   max,sve256=on    sve256                             those of sve256
#   max,sve512=on    sve512                             those of sve512
#
# Each run prints the kernel the exported functions chose, which
# tests/target_choice_test.cc holds to the expected one (QUILLET_EXPECT_TARGET)
# and, with SVE, the kernel a thread gets at each vector length it sets; each
# runs the table of x86-64 output bits (tests/dev_bits_test.cc) on every
# target the CPU runs. qemu emulates SVE several times slower than NEON, so
# the SVE runs leave out what the NEON run already covers (see sve_config);
# QUILLET_AARCH64_FULL=1 runs the whole suite under every CPU instead. The
# large-index tests, minutes natively, are left to x86-64.
#
# Installs what is missing (g++-aarch64-linux-gnu, qemu-user, googletest's
# sources) with apt-get. Builds in build/aarch64 (QUILLET_AARCH64_DIR
# overrides), and GoogleTest for AArch64 from /usr/src/googletest in
# build/aarch64-gtest.
set -euo pipefail
root=${QUILLET_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
build=${QUILLET_AARCH64_DIR:-$root/build/aarch64}
gtest_build=$build-gtest
jobs=${QUILLET_BUILD_JOBS:-2}
toolchain=$root/cmake/aarch64-linux-gnu.cmake
sysroot=/usr/aarch64-linux-gnu
start=$SECONDS
say() { printf '45-aarch64: %s\n' "$*"; }
elapsed() { printf '%d s' $((SECONDS - start)); }

# --- packages ---------------------------------------------------------------

packages=(g++-aarch64-linux-gnu qemu-user googletest cmake ninja-build lld)
source "$root/scripts/apt.sh"
apt_ensure "${packages[@]}"
qemu=(qemu-aarch64 -L "$sysroot")

# --- builds -----------------------------------------------------------------

# configure DIR LOG CMAKE-ARGS...: quiet unless it fails.
configure() {
  local dir=$1 log=$2
  shift 2
  mkdir -p "$(dirname "$dir")"
  cmake -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release "$@" \
    > "$log" 2>&1 || {
    cat "$log"
    exit 1
  }
}

gtest_prefix=$gtest_build/prefix
if [[ ! -f $gtest_prefix/lib/cmake/GTest/GTestConfig.cmake ]]; then
  configure "$gtest_build" "$gtest_build.configure.log" -S /usr/src/googletest \
    -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest_prefix"
  cmake --build "$gtest_build" --parallel "$jobs" > "$gtest_build.build.log" 2>&1 || {
    cat "$gtest_build.build.log"
    exit 1
  }
  cmake --install "$gtest_build" > /dev/null
fi

# Test discovery runs each test program under qemu at build time.
configure "$build" "$build.configure.log" -S "$root" -DQUILLET_WERROR=ON \
  -DQUILLET_BUILD_BENCHMARKS=OFF -DQUILLET_BUILD_EXAMPLES=OFF \
  -DGTest_DIR="$gtest_prefix/lib/cmake/GTest"
QEMU_CPU=max cmake --build "$build" --parallel "$jobs"
say "built in $(elapsed)"

# --- the installed copy and its consumers -----------------------------------

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
for lang in c cxx; do
  configure "$tmp/consumer-$lang" "$tmp/consumer-$lang.log" -S "$root/tests/consumers/$lang" \
    -DQuillet_DIR="$prefix/$libdir/cmake/Quillet"
  cmake --build "$tmp/consumer-$lang" > "$tmp/consumer-$lang.build.log" 2>&1 || {
    cat "$tmp/consumer-$lang.build.log"
    exit 1
  }
done
aarch64-linux-gnu-gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -I "$prefix/include" \
  "$root/tests/consumers/dlopen_host.c" -o "$tmp/dlopen_host" -ldl -lm
# The image's own internal names, which a host must not be able to resolve.
mapfile -t hidden < <(aarch64-linux-gnu-nm --defined-only "$prefix/$libdir/libQuillet.so.1" |
  awk '$3 ~ /quillet/ {print $3}' | sort -u)
((${#hidden[@]} > 0)) || { say "no internal names found in the image"; exit 1; }

consumers() {
  "${qemu[@]}" "$tmp/consumer-c/consumer_c"
  "${qemu[@]}" "$tmp/consumer-cxx/consumer_cxx"
  LD_LIBRARY_PATH=$prefix/$libdir "${qemu[@]}" "$tmp/dlopen_host" libQuillet.so.1 "${hidden[@]}"
}

# --- the suite under each CPU ------------------------------------------------

# ctest's names of parameterized tests end in "/<parameter>  # GetParam() = ...".
param() { printf '/(%s)  #' "$1"; }
# Everything that does not depend on the target: the exported functions'
# tests, the table of x86-64 bits, the kernel choice, the process checks.
shared="TargetChoice|DevBits|$(param exported)|NoHeap|FloatingPoint|LoadUnload|Image\.|Host\."
shared+="|PreSum\.|CalcDevBinary\.|EmptyCounts|CallOrder"

# run_config NAME QEMU_CPU EXPECTED_TARGET CTEST_ARGS...: the kernel choice,
# then the tests, then the consumers, with that CPU. Prints one summary line;
# on a failure, the log.
run_config() {
  local name=$1 cpu=$2 expected=$3 t0=$SECONDS log=$tmp/$1.log status
  shift 3
  # errexit holds inside the subshell only if it is not part of a condition.
  set +e
  (
    set -e
    export QEMU_CPU=$cpu QUILLET_EXPECT_TARGET=$expected
    echo "== $name: QEMU_CPU=$cpu, expecting $expected"
    "${qemu[@]}" "$build/tests/target_choice_test"
    ctest --test-dir "$build" --output-on-failure "$@"
    # public_api_test registers the targets that the CPU of the build ran.
    "${qemu[@]}" "$build/tests/public_api_test" --gtest_brief=1
    consumers
  ) > "$log" 2>&1
  status=$?
  set -e
  if ((status != 0)); then
    cat "$log"
    say "$name FAILED"
    return 1
  fi
  say "$name (QEMU_CPU=$cpu): exported functions use" \
    "$(sed -n 's/^exported functions use: //p' "$log"); $(grep -E 'tests passed' "$log");" \
    "consumers passed; $((SECONDS - t0)) s"
  sed -n 's/^SVE vector length/  a thread at SVE vector length/p' "$log" | sort -u
}

if ((${QUILLET_AARCH64_FULL:-0})); then
  for c in "sve-off max,sve=off neon" "sve128 max,sve128=on neon" \
      "sve256 max,sve256=on sve256" "sve512 max,sve512=on sve512"; do
    read -r name cpu expected <<< "$c"
    run_config "$name" "$cpu" "$expected" --parallel "$jobs" -E 'LargeIndex|LargeMatrix'
  done
  say "passed in $(elapsed)"
  exit 0
fi

# sve_config BITS: SVE at that length runs its own target's tests, but the
# guard pages of its C-library variant (the same loads and stores as its
# default kernels), the thread-stress test (the same code for threads on
# every target) and the accuracy scans of exp and log (whose bits
# ExpLogReproducibility holds to the baseline's, scanned in the NEON run);
# and one family of the differential test: NaN and infinities sprinkled
# among ordinary values.
sve_config() {
  local bits=$1
  run_config "sve$bits" "max,sve$bits=on" "sve$bits" \
    -R "$shared|$(param "sve$bits|sve${bits}_libm|sve${bits}_sprinkled")|ExpLogReproducibility" \
    -E "LargeIndex|FamilyDifferential|WithinOneUlp|GuardPageTest\.EveryShape.*$(param "sve${bits}_libm|exported")"
}

# Emulated SVE runs its tests for minutes, each on one core, so the four
# runs go side by side: SVE at 512 and at 256 bits, and, one after the other,
# the whole suite with NEON (every test of the baseline and NEON targets) and
# SVE at 128 bits, where NEON runs: the exported functions' tests.
pids=()
for bits in 512 256; do
  sve_config "$bits" &
  pids+=($!)
done
status=0
run_config sve-off max,sve=off neon -E "LargeIndex|LargeMatrix|sve256|sve512" || status=1
run_config sve128 max,sve128=on neon -R "$shared" -E "LargeIndex|FamilyDifferential" || status=1
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
((status == 0)) || exit 1
say "passed in $(elapsed)"
