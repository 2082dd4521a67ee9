#!/usr/bin/env bash
# Configures and builds one configuration into build/<name>, all of it or only the
# targets named after it (bash scripts/build.sh release hoistr hoistr-server):
#   release (default), asan (AddressSanitizer + UndefinedBehaviorSanitizer), tsan,
#   windows (hoistr.exe and its unit tests, cross-built with mingw-w64; gets the
#   compilers, wine and the Windows libraries first, which takes seconds once done).
set -euo pipefail
cd "$(dirname "$0")/.."

name=${1:-release}
shift || true
case "$name" in
  release) flags=() ;;
  # The sanitizer builds are for their checks, not for speed or a debugger: -O1 with
  # line tables (what the sanitizers' reports need) compiles in about half the time
  # of -O2 with full debug information.
  asan) flags=(-DHOISTR_SANITIZE=address "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG") ;;
  tsan) flags=(-DHOISTR_SANITIZE=thread "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG") ;;
  windows)
    bash scripts/windows-deps.sh
    flags=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
    ;;
  *) echo "unknown configuration: $name (release, asan, tsan, windows)" >&2; exit 2 ;;
esac

# Warnings in the project's own code fail the build; the settings that the system
# tests use are compiled in (the packages are built without them).
cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOISTR_WERROR=ON \
  -DHOISTR_TEST_HOOKS=ON \
  "${flags[@]}" > /dev/null
ninja -C "build/$name" "$@"
