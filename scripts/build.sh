#!/usr/bin/env bash
# Configures and builds one configuration into build/<name>:
#   release (default), asan (AddressSanitizer + UndefinedBehaviorSanitizer), tsan.
set -euo pipefail
cd "$(dirname "$0")/.."

name=${1:-release}
case "$name" in
  release) flags=() ;;
  asan) flags=(-DHOISTR_SANITIZE=address) ;;
  tsan) flags=(-DHOISTR_SANITIZE=thread) ;;
  *) echo "unknown configuration: $name (release, asan, tsan)" >&2; exit 2 ;;
esac

cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" > /dev/null
ninja -C "build/$name"
