#!/usr/bin/env bash
# The build in which the exported functions use the C library's exp and log
# (every output bit-identical to the plain scalar loop): the whole suite again.
set -euo pipefail
scripts/build.sh build/libm -DCMAKE_BUILD_TYPE=Release -DQUILLET_WERROR=ON -DQUILLET_LIBM=ON \
  -DQUILLET_BUILD_BENCHMARKS=OFF -DQUILLET_BUILD_EXAMPLES=OFF
ctest --test-dir build/libm --output-on-failure --parallel "$(nproc)"
