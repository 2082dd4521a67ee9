#!/usr/bin/env bash
# Runs the Windows build's unit tests under wine, in one wine session for the whole
# run (wine-env.sh says why).
#   unit-tests.sh [WINDOWS_BUILD [CTEST_ARGS...]]
# The build defaults to build/windows; CTEST_ARGS pick tests (-R OptionSet, for instance).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
windows=$repo/${1:-build/windows}
shift $(($# < 1 ? $# : 1))

bash "$repo/scripts/windows/wine-run.sh" "$windows/tests/system_text.exe" 2 >/dev/null
wine_session_start
trap wine_session_end EXIT

ctest --test-dir "$windows" -j2 --output-on-failure "$@"
