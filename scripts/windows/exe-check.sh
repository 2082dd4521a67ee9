#!/usr/bin/env bash
# Checks what hoistr.exe is made of, as the system loading it sees it:
# - no DLL it imports is shell32, user32 or gdi32: a console program that loads
#   user32 or gdi32 is not told of a logoff or a shutdown, and shell32 loads both;
# - it carries its manifest (Windows 10 and 11, long paths, run as invoker) and a
#   version resource with the build's version, whose FILEVERSION and
#   PRODUCTVERSION carry the pre-release's number (1.0.0-beta2: 1,0,0,2; a release:
#   1,0,0,65535).
#   exe-check.sh [EXE]     (default build/windows/hoistr.exe)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
exe=${1:-$repo/build/windows/hoistr.exe}
fail() { echo "FAILED: $*" >&2; exit 1; }
[[ -f $exe ]] || fail "no $exe"

imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -fu)
[[ -n $imports ]] || fail "objdump lists no imported DLL in $exe"
if bad=$(grep -iE '^(shell32|user32|gdi32)\.dll$' <<<"$imports"); then
  fail "$exe imports $(echo $bad)"
fi
echo "imports: $(echo $imports)"

# The resources as windres reads them back from the program.
resources=$(x86_64-w64-mingw32-windres -i "$exe" -J coff -O rc 2>&1) ||
  fail "windres cannot read the resources of $exe: $resources"
version=$(grep -o '"FileVersion", "[^"]*"' <<<"$resources" | cut -d'"' -f4)
[[ -n $version ]] || fail "$exe has no version resource with a FileVersion"
if [[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)(-[a-z]+([0-9]+))?$ ]]; then
  numbers="${BASH_REMATCH[1]},${BASH_REMATCH[2]},${BASH_REMATCH[3]},${BASH_REMATCH[5]:-65535}"
else
  fail "the FileVersion $version of $exe is no version of ours"
fi
for field in FILEVERSION PRODUCTVERSION; do
  got=$(sed -n "s/^[[:space:]]*$field[[:space:]]\+//p" <<<"$resources" | tr -d ' \r')
  [[ $got == "$numbers" ]] || fail "$field of $exe is ${got:-missing}, not $numbers"
done
grep -q 'VALUE "OriginalFilename", "hoistr.exe"' <<<"$resources" ||
  fail "the version resource of $exe does not name hoistr.exe"
# The manifest is kept as its bytes (resource type 24); its text is in the file.
grep -q '^1 24' <<<"$resources" || fail "$exe has no manifest resource"
for text in 'longPathAware' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' 'level="asInvoker"'; do
  grep -qaF "$text" "$exe" || fail "the manifest of $exe lacks $text"
done
echo "resources: manifest (Windows 10 and 11, long paths, asInvoker), version $version ($numbers)"
