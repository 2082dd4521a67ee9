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
  # The test builds carry line tables (-g1: what a backtrace and the sanitizers'
  # reports need), not full debug information, which took a quarter of the compile
  # time; reconfigure with -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" for a
  # debugger's view of variables. The sanitizer builds are for their checks, not for
  # speed: AddressSanitizer's unoptimised (half the compile time of -O1, and its
  # tests still run in about two minutes), ThreadSanitizer's at -O1, where its
  # tests, which hash and send many megabytes, keep a bearable pace.
  release) flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  asan) flags=(-DHOISTR_SANITIZE=address "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG") ;;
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
