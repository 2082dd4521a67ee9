#!/usr/bin/env bash
# Runs the Linux build's system tests (the CTest label "programs") against the
# Windows build's programs under wine: hoistr.exe, and the test programs beside
# it. The servers, fake services, proxies and tmux stay Linux processes.
#   system-tests.sh [LINUX_BUILD [WINDOWS_BUILD [CTEST_ARGS...]]]
# The builds default to build/release and build/windows; CTEST_ARGS pick tests
# (-R FrontEnd, for instance).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
linux=$repo/${1:-build/release}
windows=$repo/${2:-build/windows}
shift $(($# < 2 ? $# : 2))
export HOISTR_TEST_WINE=$wine
export HOISTR_TEST_WINDOWS_BUILD=$windows

# The prefix (set up by wine-run.sh when missing), then one wine session for the
# whole run.
bash "$repo/scripts/windows/wine-run.sh" "$windows/tests/system_text.exe" 2 >/dev/null
wine_session_start
trap wine_session_end EXIT

ctest --test-dir "$linux" -L programs -j2 --output-on-failure "$@"
