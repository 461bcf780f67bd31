#!/usr/bin/env bash
# Installs the Debian packages the builds (GCC, and clang for the sanitizer
# and fuzz builds), the tests and the demo need.
set -euo pipefail
packages=(build-essential cmake ninja-build ccache binutils
          libgtest-dev libgmock-dev libbenchmark-dev
          libopenmpi-dev openmpi-bin librandom123-dev
          libdnnl-dev pkg-config python3 python3-numpy
          clang libclang-rt-dev libomp-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
