#!/usr/bin/env bash
# Python package: its tests against the release build, then a quick run of the
# demo. Expects build/release from the C++ steps; run from the repository root
# (QUILLET_ROOT, when set, names it).
set -euo pipefail
root=${QUILLET_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

export QUILLET_LIBRARY="$root/build/release/src/libQuillet.so"
export PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}"
export MPLBACKEND=Agg
if [[ ! -e $QUILLET_LIBRARY ]]; then
  echo "50-python: $QUILLET_LIBRARY is missing; build build/release first" >&2
  exit 1
fi

# Debian's interpreter: it has numpy, dask, statsmodels and the rest.
/usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 -m quillet.demo --quick --no-progress --png "$tmp/quillet_demo.png"
if [[ ! -s $tmp/quillet_demo.png ]]; then
  echo "50-python: the demo wrote no PNG" >&2
  exit 1
fi
echo "50-python: demo plot written ($(stat -c %s "$tmp/quillet_demo.png") bytes)"
