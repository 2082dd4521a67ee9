#!/usr/bin/env bash
# Runs a Windows program under wine: wine-run.sh PROGRAM.exe [ARGS...]
# The toolchain file (cmake/mingw-w64-x86_64.cmake) names it as the emulator, so ctest
# and gtest_discover_tests run the Windows test programs through it.
#
# - The wine prefix is the repo's own, build/wineprefix, saying Windows 10
#   (scripts/windows-deps.sh sets it up; if it is missing, it is set up here, quietly).
# - No wine debug messages on stderr.
# - The program's CRLF line ends come out as LF when stdout is not a terminal, so
#   gtest_discover_tests reads clean test names from --gtest_list_tests.
# - The exit status is the program's.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
  "$server" -w
  wine_windows10
fi

# The first program of a wine session starts wine's own services (services.exe,
# rpcss.exe, ...), and they keep that program's stdout and stderr open until the
# session ends: ctest and gtest_discover_tests, which read a test's output to the end,
# would wait for them. So a session starts here, with no pipes of ours, and outlives
# each program by a minute, which also spares every program of a test run the second
# or so a new session takes.
if ! "$server" -k0 2>/dev/null; then
  "$server" -p60 </dev/null >/dev/null 2>&1
  "$wine" wineboot </dev/null >/dev/null 2>&1
fi

if [[ -t 1 ]]; then
  exec "$wine" "$@"
fi
"$wine" "$@" | sed -u 's/\r$//'
exit "${PIPESTATUS[0]}"
