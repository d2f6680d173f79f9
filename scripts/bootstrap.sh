#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with, and those named as
# arguments (scripts that need more, such as the package build, pass theirs).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libzstd-dev libcli11-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev zstd curl python3 python3-websockets python3-zstandard prometheus systemd
  clang libclang-rt-14-dev
  libssl-dev haproxy openssl chromium
  "$@"
)
# The browser and Node examples install their script dependencies with npm (and the Node
# subscriber runs on node); any npm on the PATH will do.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
