#!/usr/bin/env bash
# Installs Quillet into a scratch prefix and checks it as its users meet it:
# the installed file set and its components, the image's exports, SONAME and
# dependencies, the header in C and C++, the pkg-config file, the CMake package
# (moved to another prefix, to prove it relocatable) and its version rule, and
# consumer programs in C and C++, the example program and a dlopen-only host,
# built against the installed copy and run.
#
# Prints one line per check; on a failure, the reason and the output behind it,
# and exits non-zero. Builds in build/package (library only; QUILLET_PACKAGE_DIR
# overrides); everything else lives in a temporary directory removed on exit.
set -euo pipefail
root=${QUILLET_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

build=${QUILLET_PACKAGE_DIR:-$root/build/package}
consumers=$root/tests/consumers
jobs=${QUILLET_BUILD_JOBS:-2}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
moved=$tmp/moved
log=$tmp/check.log

# check DESCRIPTION COMMAND...: runs the command with errexit in force and its
# output kept aside; prints "ok: DESCRIPTION", or the failure with that output
# and stops. (errexit would be switched off inside a function called from an
# if or ||, hence the explicit set +e around a subshell.)
check() {
  local what=$1 status
  shift
  set +e
  (set -e; "$@") >"$log" 2>&1
  status=$?
  set -e
  if ((status != 0)); then
    printf 'FAILED: %s\n' "$what" >&2
    sed 's/^/  | /' "$log" >&2
    exit 1
  fi
  printf 'ok: %s\n' "$what"
}

die() {
  printf '%s\n' "$*"
  exit 1
}

# same WHAT EXPECTED ACTUAL: fails with a diff unless the two texts are equal.
same() {
  [[ $2 == "$3" ]] && return 0
  printf '%s differs from what is expected (- expected, + actual):\n' "$1"
  diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") || true
  exit 1
}

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# Files and symlinks under a directory, relative to it, one a line, sorted.
tree() { (cd "$1" && find . -mindepth 1 \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }

# --- the build --------------------------------------------------------------

build_library() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUILLET_BUILD_TESTS=OFF -DQUILLET_BUILD_BENCHMARKS=OFF \
    -DQUILLET_BUILD_EXAMPLES=OFF -DQUILLET_BUILD_FUZZERS=OFF
  cmake --build "$build" --parallel "$jobs"
}
check "release build of the library in ${build#"$root"/}" build_library

version=$(cache CMAKE_PROJECT_VERSION)
major=$(cache CMAKE_PROJECT_VERSION_MAJOR)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
includedir=$(cache CMAKE_INSTALL_INCLUDEDIR)
image=libQuillet.so.$version
soname=libQuillet.so.$major

runtime_files="$libdir/$image
$libdir/$soname"
development_files="$includedir/quillet.h
$includedir/quillet/engine.h
$includedir/quillet/text.h
$libdir/cmake/Quillet/QuilletConfig.cmake
$libdir/cmake/Quillet/QuilletConfigVersion.cmake
$libdir/cmake/Quillet/QuilletEngineTargets-release.cmake
$libdir/cmake/Quillet/QuilletEngineTargets.cmake
$libdir/cmake/Quillet/QuilletTargets-release.cmake
$libdir/cmake/Quillet/QuilletTargets.cmake
$libdir/libQuillet.so
$libdir/libQuilletEngine.a
$libdir/pkgconfig/quillet.pc"
sorted() { printf '%s\n' "$@" | LC_ALL=C sort; }

# --- installation -----------------------------------------------------------

install_all() {
  cmake --install "$build" --prefix "$prefix"
  same "installed files" "$(sorted "$runtime_files" "$development_files")" "$(tree "$prefix")"
}
check "install puts exactly the image, its links, the header and the package files under the prefix" install_all

# A packager stages each component with DESTDIR for a final prefix; the
# pkg-config file must name that final prefix, not the staging directory.
install_components() {
  local component files stage
  for component in Runtime Development; do
    files=${component,,}_files
    stage=$tmp/stage-$component
    DESTDIR=$stage cmake --install "$build" --prefix /opt/quillet --component "Quillet_$component"
    same "files of component Quillet_$component" "$(sorted "${!files}")" "$(tree "$stage/opt/quillet")"
  done
  grep -qx 'prefix=/opt/quillet' "$tmp/stage-Development/opt/quillet/$libdir/pkgconfig/quillet.pc" ||
    die "quillet.pc staged with DESTDIR does not say prefix=/opt/quillet"
}
check "components Quillet_Runtime and Quillet_Development split the files, DESTDIR staging works" install_components

# --- the image --------------------------------------------------------------

lib=$prefix/$libdir

image_links() {
  [[ -f $lib/$image && ! -L $lib/$image ]] || die "$image is not a regular file"
  [[ $(readlink "$lib/$soname") == "$image" ]] || die "$soname does not point to $image"
  [[ $(readlink "$lib/libQuillet.so") == "$soname" ]] || die "libQuillet.so does not point to $soname"
  local name
  name=$(readelf -dW "$lib/$image" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $name == "$soname" ]] || die "SONAME is '$name', expected $soname"
}
check "SONAME $soname, links libQuillet.so -> $soname -> $image" image_links

# The export set is the whole ABI: both names, in version node QUILLET_1.0,
# and nothing else defined (no C++ runtime, no internal, no absolute symbol).
exports() {
  local defined
  defined=$(nm -D --defined-only "$lib/$image" | awk '{print $2, $3}' | LC_ALL=C sort)
  same "defined dynamic symbols" "T calc_dev_binary@@QUILLET_1.0
T pre_sum@@QUILLET_1.0" "$defined"
}
check "dynamic symbols: exactly pre_sum and calc_dev_binary, version QUILLET_1.0" exports

dependencies() {
  local needed bad
  needed=$(readelf -dW "$lib/$image" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  bad=$(grep -vxE 'libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2' <<<"$needed" || true)
  [[ -z $bad ]] || die "unexpected NEEDED entries: $bad"
  # Every symbol the image takes from outside must come from the C library
  # (glibc versions); a C++ runtime or libgcc symbol would show up here.
  bad=$(nm -D --undefined-only "$lib/$image" | awk '$1 == "U" && $2 !~ /@GLIBC_[0-9.]+$/' || true)
  [[ -z $bad ]] || die "undefined symbols from outside the C library: $bad"
  ! readelf -dW "$lib/$image" | grep -q TEXTREL || die "the image has text relocations"
  [[ $(readelf -lW "$lib/$image" | awk '$1 == "GNU_STACK" {print $7}') == RW ]] || die "the image asks for an executable stack"
}
check "depends only on libc/libm, no text relocations, non-executable stack" dependencies

# --- the header -------------------------------------------------------------

header() {
  local flags=(-Wall -Wextra -Wpedantic -Werror -I"$prefix/$includedir" -c -o /dev/null)
  local compiler std
  for compiler in gcc clang; do
    echo "$compiler -std=c99"
    "$compiler" -std=c99 "${flags[@]}" "$consumers/header_check.c"
  done
  for compiler in g++ clang++; do
    for std in c++11 c++17; do
      echo "$compiler -std=$std"
      "$compiler" -std="$std" "${flags[@]}" -x c++ "$consumers/header_check.c"
    done
  done
}
check "quillet.h included twice compiles warning-free as C99 (gcc, clang) and C++11/17 (g++, clang++), its pointer types those of the functions" header

# --- pkg-config -------------------------------------------------------------

export PKG_CONFIG_PATH=$lib/pkgconfig

# pkg-config's answer with its spacing normalised (pkgconf adds a trailing blank).
pc() { local words; read -ra words < <(pkg-config "$@"); printf '%s\n' "${words[*]}"; }

pkgconfig() {
  pkg-config --validate quillet
  same "pkg-config --modversion" "$version" "$(pc --modversion quillet)"
  same "pkg-config --cflags --libs" "-I$prefix/$includedir -L$lib -lQuillet" \
    "$(pc --cflags --libs quillet)"
  # libdir and includedir follow a redefined prefix.
  same "pkg-config --cflags --libs with prefix=/elsewhere" \
    "-I/elsewhere/$includedir -L/elsewhere/$libdir -lQuillet" \
    "$(pc --define-variable=prefix=/elsewhere --cflags --libs quillet)"
}
check "quillet.pc: version $version, flags for the prefix, libdir/includedir relative to it" pkgconfig

consumer_c_pkgconfig() {
  # shellcheck disable=SC2046 # the flags are meant to split
  gcc -std=c99 -Wall -Wextra -Wpedantic -Werror "$consumers/c/consumer.c" -o "$tmp/consumer_c_pc" \
    $(pkg-config --cflags --libs quillet) -lm
  LD_LIBRARY_PATH=$lib "$tmp/consumer_c_pc"
}
check "C consumer built with gcc and pkg-config flags runs correctly" consumer_c_pkgconfig

consumer_cxx_pkgconfig() {
  # shellcheck disable=SC2046
  clang++ -std=c++17 -Wall -Wextra -Wpedantic -Werror "$consumers/cxx/consumer.cpp" \
    -o "$tmp/consumer_cxx_pc" $(pkg-config --cflags --libs quillet)
  LD_LIBRARY_PATH=$lib "$tmp/consumer_cxx_pc"
}
check "C++ consumer built with clang++ and pkg-config flags runs correctly" consumer_cxx_pkgconfig

# The first example, built as its reader would build it from an installed copy.
example_pkgconfig() {
  # shellcheck disable=SC2046
  gcc -std=c99 -Wall -Wextra -Wpedantic -Werror "$root/examples/quillet_scan.c" -o "$tmp/quillet_scan" \
    $(pkg-config --cflags --libs quillet) -lm
  LD_LIBRARY_PATH=$lib "$tmp/quillet_scan" | tee "$tmp/quillet_scan.out"
  grep -q '^best candidate: dose ' "$tmp/quillet_scan.out" || die "the example did not pick the dose"
}
check "examples/quillet_scan.c built with pkg-config flags runs and picks the dose" example_pkgconfig

# --- a host that only knows the names ---------------------------------------

# Names that do exist inside the image (its internal functions and tables, in
# the full symbol table) are the ones worth asking for; they must all stay
# unresolvable.
hidden=()
mapfile -t hidden < <(nm --defined-only "$lib/$image" 2>/dev/null | awk '$3 ~ /quillet/ {print $3}' | sort -u)
if ((${#hidden[@]} == 0)); then
  hidden=(_ZN7quillet10BestTargetEv quillet_internal_kernels)
fi

# The host includes the installed header for its pointer types only and links
# nothing of the library; the entry points it resolves must come from the
# installed image, not from a copy found elsewhere on the search path.
dlopen_host() {
  gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$prefix/$includedir" "$consumers/dlopen_host.c" \
    -o "$tmp/dlopen_host" -ldl -lm
  LD_LIBRARY_PATH=$lib "$tmp/dlopen_host" -f "$lib/$image" "$soname" "${hidden[@]}"
}
check "dlopen(\"$soname\") host: both entry points by name work from the installed image, ${#hidden[@]} internal names stay hidden" dlopen_host

# --- the CMake package, moved -----------------------------------------------

no_build_paths() {
  ! grep -rlF -e "$root" -e "$build" -e "$prefix" "$prefix/$libdir/cmake" || die "absolute paths in the files above"
}
check "CMake package files name no source, build or install path" no_build_paths

mv "$prefix" "$moved"
unset PKG_CONFIG_PATH

# consumer_cmake DIR PROGRAM: configure against the moved prefix, build, run.
# No LD_LIBRARY_PATH: the run relies on the path the imported target gives.
consumer_cmake() {
  local dir=$tmp/build-$2 found
  cmake -S "$consumers/$1" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$moved"
  found=$(sed -n 's/^Quillet_DIR:PATH=//p' "$dir/CMakeCache.txt")
  same "Quillet_DIR" "$moved/$libdir/cmake/Quillet" "$found"
  cmake --build "$dir" --parallel "$jobs"
  env -u LD_LIBRARY_PATH "$dir/$2"
}
check "C consumer built through find_package(Quillet 1.0) from a moved prefix runs correctly" consumer_cmake c consumer_c
check "C++ consumer built through find_package(Quillet 1.0) from a moved prefix runs correctly" consumer_cmake cxx consumer_cxx
check "C++ engine consumer built through find_package(Quillet 1.0 COMPONENTS Engine) from a moved prefix runs correctly" \
  consumer_cmake ../../engine/tests/consumer consumer_engine

# Same major version only: older majors and 2.x must be refused, with CMake
# naming this package's version as the reason (not merely "not found").
versions() {
  local request expected dir case
  for case in 1.0:accept 1.0.0:accept '1.0...<2:accept' 0.9:reject 1.1:reject 2.0:reject; do
    request=${case%:*} expected=${case##*:}
    dir=$tmp/probe-${request//[^0-9a-z]/_}
    echo "find_package(Quillet $request): expect $expected"
    if cmake -S "$consumers/version_probe" -B "$dir" -DCMAKE_PREFIX_PATH="$moved" \
      -DQUILLET_REQUESTED_VERSION="$request" >"$dir.log" 2>&1; then
      [[ $expected == accept ]] || die "accepted $request: $(cat "$dir.log")"
    else
      [[ $expected == reject ]] || die "refused $request: $(cat "$dir.log")"
      if ! grep -q "considered but not accepted" "$dir.log" || ! grep -qF "version: $version" "$dir.log"; then
        die "failed for another reason than the version: $(cat "$dir.log")"
      fi
    fi
  done
}
check "find_package accepts 1.0, 1.0.0, 1.0...<2 and refuses 0.9, 1.1, 2.0 (SameMajorVersion)" versions
