#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demos need, then
# creates or updates the development Python environment, build/venv: Debian's
# /usr/bin/python3 with the exact versions pinned in python/requirements.txt
# from PyPI (scripts/python.sh runs it).
#
# Idempotent: when everything is present it changes nothing and needs no
# network. Missing Debian packages: apt-get update, then install (as root, or
# via sudo). The environment is refreshed only when the pin file or the
# interpreter changed since it was last made; a stamp inside it records both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config
  clang lld libclang-rt-dev
  googletest libgtest-dev libhwy-dev
  # The interpreter and its venv module (which brings pip); every Python
  # package comes from PyPI into the environment, at the pinned versions.
  python3 python3-venv
)

source "$root/scripts/apt.sh"
apt_ensure "${packages[@]}"

venv=$root/build/venv
pins=$root/python/requirements.txt
stamp=$venv/quillet-setup.stamp
python=/usr/bin/python3
interpreter=$("$python" -c 'import sys; print(sys.version.split()[0])')
want="$interpreter $(sha256sum < "$pins" | cut -d' ' -f1)"
if [[ -x $venv/bin/python && -f $stamp && $(< "$stamp") == "$want" ]]; then
  exit 0
fi

mkdir -p "$root/build"
# Two scripts started at once must not both rebuild the environment.
exec 9> "$root/build/.venv.lock"
flock 9
if [[ -x $venv/bin/python && -f $stamp && $(< "$stamp") == "$want" ]]; then
  exit 0
fi
# A venv's interpreter is a link to the one that made it, and its
# site-packages is named after that interpreter's minor version: after a
# change of interpreter start afresh; after a change of pins, pip moves the
# existing environment to them.
if [[ -f $stamp && $(cut -d' ' -f1 < "$stamp") != "$interpreter" ]] || [[ ! -x $venv/bin/python ]]; then
  echo "setup: creating $venv (Python $interpreter)"
  "$python" -m venv --clear "$venv"
fi
echo "setup: installing the pinned Python packages into $venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$pins"
printf '%s\n' "$want" > "$stamp"
