#!/usr/bin/env bash
# clang's lock analysis over every source file of src/ and server/ that the Linux
# build compiles, tests included: -fsyntax-only with -Wthread-safety as errors, beside
# the project's own warnings. A field marked GUARDED_BY its lock, a function that
# REQUIRES one, a lock taken twice or left held: each fails the run. The program's
# builds stay with GCC; this configures a clang build only for its compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/thread-safety
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DHOISTR_WERROR=ON >/dev/null
# Configuring is enough: no source of src/ or server/ includes a generated file.
jq -r '.[] | select(.file | test("/(src|server)/")) | .command' "$dir/compile_commands.json" |
  sed 's/ -o [^ ]*/ -fsyntax-only -Wthread-safety -Werror=thread-safety/' >"$dir/commands"
count=$(wc -l <"$dir/commands")
if ! (cd "$dir" && xargs -d '\n' -n 1 -P 2 sh -c <commands); then
  echo "thread-safety: the lock analysis failed (above)" >&2
  exit 1
fi
echo "thread-safety: $count sources of src/ and server/ checked, no finding"
