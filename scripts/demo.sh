#!/usr/bin/env bash
# Sets up the machine, builds the library and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
mkdir -p build
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release
if [[ -f python/quillet/demo.py ]]; then
  QUILLET_LIBRARY="$root/build/release/src/libQuillet.so" PYTHONPATH="$root/python" \
    /usr/bin/python3 -m quillet.demo "$@"
else
  build/release/examples/quillet_scan "$@"
fi
