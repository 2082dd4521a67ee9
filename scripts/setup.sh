#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo,
# and any package named as an argument; only what is missing, with one package-list
# update. Run as root on Debian 12.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config git
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libutf8proc-dev libboost1.81-dev
  # tests
  libgtest-dev libgmock-dev curl openssl ca-certificates tmux procps
  nginx-light nghttp2-proxy tinyproxy
  clang-16 libclang-rt-16-dev jq
  # benchmarks
  time
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Packaged servers must not start on their own: the tests start their own copies.
  # The policy lasts only as long as this install, however it ends; a policy the
  # machine had already is the machine's and is left alone.
  policy=/usr/sbin/policy-rc.d
  if (set -o noclobber && printf '#!/bin/sh\nexit 101\n' > "$policy") 2>/dev/null; then
    trap 'rm -f "$policy"' EXIT
    chmod +x "$policy"
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
