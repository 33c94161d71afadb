#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demos need.
# Idempotent: when everything is present it changes nothing and needs no
# network; otherwise it runs apt-get update, then install (as root, or via sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang lld libclang-rt-dev
  googletest libgtest-dev libbenchmark-dev libhwy-dev
  python3 python3-numpy python3-pytest python3-dask python3-distributed
  python3-tqdm python3-matplotlib python3-statsmodels python3-sklearn
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
