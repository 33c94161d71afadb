#!/usr/bin/env bash
# Sets up the machine, builds the library and runs the main job: forward
# selection over generated genotype data with the Python package (options go
# to `python -m quillet.demo`, e.g. --quick for a small run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
mkdir -p build
# The library and the C example only: the tests and benchmarks are the test
# command's business and need not delay the demo.
scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=Release -DQUILLET_BUILD_TESTS=OFF \
  -DQUILLET_BUILD_BENCHMARKS=OFF
QUILLET_LIBRARY="$root/build/demo/src/libQuillet.so" PYTHONPATH="$root/python" \
  exec /usr/bin/python3 -m quillet.demo "$@"
