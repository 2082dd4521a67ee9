#!/usr/bin/env bash
# Checks what scripts/package.sh made, as a user would get it: the .deb unpacked into
# a temporary root (dpkg -x) gives a hoistr that prints its help and uploads a file
# to the installed hoistr-server (downloaded and compared by SHA-256), and manual
# pages that render without warnings; the zip's hoistr.exe prints its help under
# wine, the same help as the Linux build's, and its README has CR LF line ends; the
# exe is unsigned, and scripts/sign-exe.sh signs it with a certificate made here.
# Neither program holds the settings that only the tests use (HOISTR_TEST_HOOKS).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/packages
debs=("$out"/hoistr_*_amd64.deb)
zips=("$out"/hoistr-*-windows-x86_64.zip)
if ((${#debs[@]} != 1 || ${#zips[@]} != 1)) || [[ ! -f ${debs[0]} || ! -f ${zips[0]} ]]; then
  echo "FAILED: expected one .deb and one zip in $out (run scripts/package.sh)" >&2
  exit 1
fi
deb=${debs[0]}
zip=${zips[0]}

work=$(mktemp -d "${TMPDIR:-/tmp}/hoistr-package.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if declare -F wine_session_end >/dev/null; then wine_session_end; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

dpkg -x "$deb" "$work/root"
bin=$work/root/usr/bin
"$bin/hoistr" --help >"$work/help.txt" 2>&1 || fail "the installed hoistr --help"
grep -q '^Version: ' "$work/help.txt" || fail "no version line in the installed hoistr's help"
for page in hoistr hoistr-server; do
  warnings=$(MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man $page: $warnings"
done

"$bin/hoistr-server" --listen 127.0.0.1:0 --data "$work/data" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q 'Listening on ' "$work/server.log" && break; sleep 0.1; done
url=$(sed -n 's/.*Listening on \(http:\/\/[^ ]*\) .*/\1/p' "$work/server.log" | head -n 1)
[[ -n $url ]] || fail "the installed hoistr-server did not start: $(cat "$work/server.log")"
id=$("$bin/hoistr-server" create --data "$work/data")
head -c $((50 * 1024 * 1024 + 4321)) /dev/urandom >"$work/file.bin"
(cd "$work" && "$bin/hoistr" -u "$id" --url "$url" file.bin >upload.txt) || fail "the installed hoistr's upload"
link=$(sed -n 's/^URL: //p' "$work/upload.txt")
token=$(sed -n 's/^Token: //p' "$work/upload.txt")
curl -fsS -H "Authorization: Bearer $token" -o "$work/back.bin" "$link"
cmp -s "$work/file.bin" "$work/back.bin" || fail "the file downloaded from the installed server differs"
echo "installed .deb: hoistr --help, man pages, an upload to hoistr-server and its download: OK"

# The settings that only the tests use are not compiled into a package: no text of
# the program names one (all of them begin with HOISTR_), in 8-bit or UTF-16 form.
no_test_settings() {
  local found
  found=$( (strings -a "$1"; strings -a -el "$1") | grep 'HOISTR_' | sort -u || true)
  [[ -z $found ]] || fail "$2 holds texts of the test settings: $found"
}
no_test_settings "$bin/hoistr" "the installed hoistr"
echo "installed hoistr: no test settings: OK"

mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip")
dir=$(ls -d "$work/zip"/hoistr-*)
[[ -f $dir/hoistr.exe && -f $dir/README.txt ]] || fail "the zip lacks hoistr.exe or README.txt"
if grep -qv $'\r$' "$dir/README.txt"; then fail "README.txt has lines without CR LF"; fi
source "$root/scripts/windows/wine-env.sh"
wine_session_start
"$wine" "$dir/hoistr.exe" --help >"$work/exe-help.txt" 2>&1 || fail "hoistr.exe --help under wine"
# The same help but for the build line, whose revisions may differ.
diff <(grep -v '^Version: ' "$work/help.txt") <(grep -v '^Version: ' "$work/exe-help.txt") ||
  fail "hoistr.exe's help differs from the Linux build's"
no_test_settings "$dir/hoistr.exe" "the zip's hoistr.exe"
echo "zip: hoistr.exe --help under wine, README.txt with CR LF, no test settings: OK"

# Signing: the zip's exe is unsigned unless a certificate was given; signed with a
# certificate made here, it verifies against it and still runs.
if [[ -z ${HOISTR_SIGNING_PKCS12:-} ]] && osslsigncode verify -in "$dir/hoistr.exe" >/dev/null 2>&1; then
  fail "the zip's hoistr.exe carries a signature though no certificate was given"
fi
sign=$work/sign
mkdir "$sign"
openssl rand -hex 16 >"$sign/password"
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -subj "/CN=hoistr signing check" \
  -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning \
  -keyout "$sign/key.pem" -out "$sign/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$sign/key.pem" -in "$sign/cert.pem" -out "$sign/cert.p12" \
  -passout "file:$sign/password"
HOISTR_SIGNING_PKCS12=$sign/cert.p12 HOISTR_SIGNING_PASSWORD_FILE=$sign/password \
  bash scripts/sign-exe.sh "$dir/hoistr.exe" "$sign/hoistr.exe" || fail "signing hoistr.exe"
osslsigncode verify -in "$sign/hoistr.exe" -CAfile "$sign/cert.pem" >"$sign/verify.txt" 2>&1 ||
  fail "the signed hoistr.exe does not verify: $(cat "$sign/verify.txt")"
"$wine" "$sign/hoistr.exe" --help >"$sign/help.txt" 2>&1 || fail "the signed hoistr.exe --help under wine"
cmp -s "$work/exe-help.txt" "$sign/help.txt" || fail "the signed hoistr.exe's help differs"
# A byte changed after signing breaks the signature.
cp "$sign/hoistr.exe" "$sign/changed.exe"
printf 'x' | dd of="$sign/changed.exe" bs=1 seek=4096 conv=notrunc status=none
if osslsigncode verify -in "$sign/changed.exe" -CAfile "$sign/cert.pem" >/dev/null 2>&1; then
  fail "a hoistr.exe changed after signing still verifies"
fi
echo "signing: unsigned by default; signed with a certificate made here, verified by osslsigncode, runs: OK"
