#!/usr/bin/env bash
# Runs the development environment's Python, build/venv (made or refreshed by
# scripts/setup.sh first), with the given arguments:
#
#   scripts/python.sh -m quillet.demo --quick        the package installed there
#                                                    by scripts/demo.sh
#   PYTHONPATH=python scripts/python.sh -m pytest python/tests
#                                                    the checkout's package, with
#                                                    the library from build/*/src
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >&2
exec "$root/build/venv/bin/python" "$@"
