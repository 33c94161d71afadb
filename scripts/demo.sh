#!/usr/bin/env bash
# Sets up the machine, builds and installs the Python package with its library
# into the development environment (build/venv), and runs the main job:
# forward selection over generated genotype data (options go to
# `python -m quillet.demo`, e.g. --quick for a small run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
python=$root/build/venv/bin/python

# The same install a user does (pip install .), except that it builds in a
# kept tree, build/demo, so that a second run only relinks what changed, and
# with the environment's own pinned build backend instead of a fresh one. The
# tree also builds the C example, build/demo/examples/quillet_scan; tests and
# benchmarks are the test command's business and need not delay the demo.
echo "demo: building and installing the quillet package into build/venv"
"$python" -m pip install --quiet --disable-pip-version-check --no-build-isolation \
  "--config-settings=build-dir=$root/build/demo" \
  --config-settings=cmake.define.QUILLET_BUILD_EXAMPLES=ON \
  "--config-settings=build.targets=Quillet;_engine;quillet_scan" \
  "$root"

# In the caller's directory, where the demo writes its plot. -P keeps that
# directory off sys.path: what runs is the package just installed, even from a
# directory holding a quillet/ of its own (python/ of the checkout).
exec "$python" -P -m quillet.demo "$@"
