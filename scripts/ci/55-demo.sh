#!/usr/bin/env bash
# The README's first command as a new user runs it: scripts/demo.sh --quick
# (set up, build and install the package into build/venv, run the main job),
# from a scratch directory where it writes its fileset, tables and plots.
# The Python job tests the wheel; this one tests the command that builds it
# the demo's own way (a kept build tree and its own list of targets).
set -euo pipefail
root=${QUILLET_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export MPLBACKEND=Agg
cd "$tmp"
"$root/scripts/demo.sh" --quick --no-progress > demo.log 2>&1 || {
  cat demo.log
  echo "55-demo: scripts/demo.sh --quick failed" >&2
  exit 1
}
for out in select.selection.tsv select.model.tsv select.path.png scan.tsv scan.manhattan.png \
    scan.qq.png; do
  if [[ ! -s quillet_demo/$out ]]; then
    tail -40 demo.log
    echo "55-demo: scripts/demo.sh --quick wrote no quillet_demo/$out" >&2
    exit 1
  fi
done
grep -E '^Recovered|same path|agree' demo.log
echo "55-demo: scripts/demo.sh --quick ran and wrote its outputs"
