#!/usr/bin/env bash
# The Python package as its users get it: builds the wheel (pip wheel ., in an
# isolated build environment as any user's pip makes one), installs it with
# its test extra into a new, clean virtual environment, and runs the pytest
# suite and a quick demo against that installed copy. Needs no other CI step;
# run from anywhere (QUILLET_ROOT, when set, names the repository).
#
# The suite runs from a scratch directory with nothing of the checkout on
# sys.path but python/tests itself (pytest puts a test file's directory there
# for conftest and the shared helpers), and QUILLET_TEST_INSTALLED=1 makes the
# conftest refuse to start unless quillet comes from the new environment's
# site-packages and uses the library bundled in it.
set -euo pipefail
root=${QUILLET_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
scripts/setup.sh

pins=$root/python/requirements.txt
dist=$root/build/python-dist
venv=$root/build/python-test-venv
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
now() { date +%s%N; }
took() { local ds=$((($(now) - $1) / 100000000)); printf '%d.%d s' $((ds / 10)) $((ds % 10)); }

# Neither a library nor a package from elsewhere may stand in for the ones
# under test.
unset QUILLET_LIBRARY PYTHONPATH
export MPLBACKEND=Agg

rm -rf "$dist"
start=$(now)
# PIP_CONSTRAINT reaches the isolated build environment too: the build backend
# there is the pinned one, not whatever was released this morning.
PIP_CONSTRAINT=$pins build/venv/bin/python -m pip wheel --quiet --disable-pip-version-check \
  --no-deps --wheel-dir "$dist" .
wheels=("$dist"/quillet-*.whl)
if ((${#wheels[@]} != 1)) || [[ ! -f ${wheels[0]} ]]; then
  echo "50-python: expected one wheel in $dist, found: ${wheels[*]}" >&2
  exit 1
fi
wheel=${wheels[0]}
echo "50-python: built $(basename "$wheel") in $(took "$start")"
listing=$(/usr/bin/python3 -m zipfile -l "$wheel")
for member in quillet/__init__.py quillet/_library.py quillet/_version.py quillet/py.typed \
    quillet/libQuillet.so.1; do
  if ! grep -q "^$member " <<< "$listing"; then
    echo "50-python: the wheel lacks $member; it holds:" >&2
    echo "$listing" >&2
    exit 1
  fi
done

start=$(now)
rm -rf "$venv"
/usr/bin/python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check --constraint "$pins" \
  "$wheel[test]"
echo "50-python: installed it with its test extra into a clean $venv in $(took "$start")"

# The command as a user gets it: the wheel alone, without extras, must read a
# fileset and write its table, plots and log.
start=$(now)
plain=$root/build/python-plain-venv
rm -rf "$plain"
/usr/bin/python3 -m venv "$plain"
"$plain/bin/python" -m pip install --quiet --disable-pip-version-check --constraint "$pins" \
  "$wheel"
data=$root/python/tests/data
mkdir "$tmp/plain"
"$plain/bin/quillet" scan --bfile "$data/tiny" --pheno "$data/tiny.pheno" \
  --covar "$data/tiny.covar" --threads 1 --no-progress --out "$tmp/plain/tiny" > /dev/null
for out in tiny.tsv tiny.log tiny.manhattan.png tiny.qq.png; do
  if [[ ! -s $tmp/plain/$out ]]; then
    echo "50-python: quillet scan from the wheel without extras wrote no $out" >&2
    exit 1
  fi
done
echo "50-python: the wheel without extras runs quillet scan ($(took "$start"))"

cd "$tmp"
QUILLET_TEST_INSTALLED=1 "$venv/bin/python" -m pytest -p no:cacheprovider -q \
  --rootdir "$root/python" "$root/python/tests"

"$venv/bin/python" -m quillet.demo --quick --no-progress --dir "$tmp/demo"
for png in select.path.png scan.manhattan.png scan.qq.png; do
  if [[ ! -s $tmp/demo/$png ]]; then
    echo "50-python: the demo wrote no $png" >&2
    exit 1
  fi
done
echo "50-python: the demo wrote its tables and plots ($(ls "$tmp/demo" | wc -l) files)"
