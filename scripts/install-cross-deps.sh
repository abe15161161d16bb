#!/usr/bin/env bash
# Installs the AArch64 cross toolchain, the arm64 libraries vireo links
# against and qemu-user to run the cross-built tests. Kept apart from
# install-deps.sh: adding the arm64 architecture can upgrade host packages.
# Idempotent and non-interactive.
set -euo pipefail

packages=(
  crossbuild-essential-arm64 qemu-user-static binutils-aarch64-linux-gnu
  libssl-dev:arm64 libfmt-dev:arm64
  libre2-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libboost1.81-dev:arm64 nlohmann-json3-dev
)

export DEBIAN_FRONTEND=noninteractive
added=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  added=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ] || [ $added = 1 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
