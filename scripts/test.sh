#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite in every
# configuration: a normal build, AddressSanitizer + UndefinedBehaviorSanitizer,
# and ThreadSanitizer; then the Windows build (its unit tests, one real upload and
# the system tests, under wine); then the .deb and the Windows zip, checked as installed; then
# clang's lock analysis over src/; then each fuzz target on its corpus and a fixed
# number of inputs from a fixed seed. Any failure fails the run; a table of the
# seconds each stage took ends it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's seconds, shown as a table when the run ends, however it ends.
stages=()
stage_started=$SECONDS
stage_done() { stages+=("$(printf '%-34s %6d s' "$1" $((SECONDS - stage_started)))"); stage_started=$SECONDS; }
print_stages() {
  echo "=== seconds per stage"
  printf '%s\n' "${stages[@]}"
  printf '%-34s %6d s\n' "total" "$SECONDS"
}
trap print_stages EXIT
bash scripts/setup.sh
stage_done "setup"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}

status=0
for config in release asan tsan; do
  echo "=== $config: build"
  bash scripts/build.sh "$config"
  stage_done "$config: build"
  echo "=== $config: test"
  if ! ctest --test-dir "build/$config" -j2 --output-on-failure; then
    echo "=== $config: FAILED"
    status=1
  fi
  stage_done "$config: test"
done
# The Windows build, cross-built with mingw-w64: its unit tests under wine, one
# real upload with hoistr.exe against hoistr-server from the release build, and the
# release build's system tests run against hoistr.exe under wine.
echo "=== windows: the compilers, wine and the Windows libraries"
if bash scripts/windows-deps.sh; then
  stage_done "windows: dependencies"
  echo "=== windows: build"
  if bash scripts/build.sh windows; then
    stage_done "windows: build"
    echo "=== windows: test (under wine)"
    if ! bash scripts/windows/unit-tests.sh build/windows; then
      echo "=== windows: FAILED"
      status=1
    fi
    stage_done "windows: unit tests"
    echo "=== windows: a real upload under wine"
    if ! bash scripts/windows-upload.sh; then
      echo "=== windows: upload FAILED"
      status=1
    fi
    echo "=== windows: what hoistr.exe imports, its manifest and version"
    if ! bash scripts/windows/exe-check.sh; then
      echo "=== windows: exe check FAILED"
      status=1
    fi
    stage_done "windows: upload and exe check"
    echo "=== windows: the system tests against hoistr.exe (under wine)"
    if ! bash scripts/windows/system-tests.sh build/release build/windows; then
      echo "=== windows: system tests FAILED"
      status=1
    fi
    stage_done "windows: system tests"
  else
    echo "=== windows: build FAILED"
    status=1
  fi
else
  echo "=== windows: dependencies FAILED"
  status=1
fi
# The packages a user installs: made, then unpacked and run as a user would.
echo "=== packages: build and check"
if ! { bash scripts/package.sh && bash scripts/package-check.sh; }; then
  echo "=== packages: FAILED"
  status=1
fi
stage_done "packages"
# clang's lock analysis over every source of src/.
echo "=== thread-safety: clang -Wthread-safety"
if ! bash scripts/thread-safety.sh; then
  echo "=== thread-safety: FAILED"
  status=1
fi
stage_done "thread-safety"
# The fuzz targets build with clang in a configuration of their own.
echo "=== fuzz: build and run"
if ! bash scripts/fuzz.sh; then
  echo "=== fuzz: FAILED"
  status=1
fi
stage_done "fuzz"
exit $status
