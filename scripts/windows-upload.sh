#!/usr/bin/env bash
# One real upload with the Windows build: hoistr.exe under wine against hoistr-server
# (the Linux build) on loopback, a file of three parts. The same upload is made with
# the Linux build, and the two outputs must be the same byte for byte once the upload
# IDs, the download URLs and the tokens are put aside and each progress line is taken
# at its final state (its intermediate redraws depend on timing). Both uploads are then
# downloaded with their tokens and compared with the file by SHA-256.
# Needs build/release (hoistr, hoistr-server) and build/windows/hoistr.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

hoistr=$root/build/release/hoistr
hoistr_server=$root/build/release/server/hoistr-server
exe=$root/build/windows/hoistr.exe
for f in "$hoistr" "$hoistr_server" "$exe"; do [[ -x $f ]] || { echo "missing: $f" >&2; exit 1; }; done

source "$root/scripts/windows/wine-env.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/hoistr-windows.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  wine_session_end
  rm -rf "$work"
}
trap cleanup EXIT
wine_session_start

"$hoistr_server" --listen 127.0.0.1:0 --data "$work/data" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q 'Listening on ' "$work/server.log" && break; sleep 0.1; done
url=$(sed -n 's/.*Listening on \(http:\/\/[^ ]*\) .*/\1/p' "$work/server.log" | head -n 1)
[[ -n $url ]] || { echo "hoistr-server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

# Two full parts of 50 MiB and a short third.
head -c $((100 * 1024 * 1024 + 12345)) /dev/urandom >"$work/sample.bin"
original=$(sha256sum "$work/sample.bin" | cut -d' ' -f1)

# Runs one build's upload in $work: upload NAME, then the command. Leaves NAME.out,
# NAME.err and NAME.status.
upload() {
  local name=$1 id
  shift
  id=$("$hoistr_server" create --data "$work/data")
  echo "$id" >"$work/$name.id"
  set +e
  (cd "$work" && "$@" -u "$id" --url "$url" sample.bin >"$name.out" 2>"$name.err")
  echo $? >"$work/$name.status"
  set -e
}

# The output with the run's own values put aside and each progress line at its end.
normalized() {
  local name=$1
  awk '{ n = split($0, piece, "\r"); print piece[n] }' "$work/$name.out" |
    sed -e "s/$(cat "$work/$name.id")/<ID>/g" -e 's/^URL: .*/URL: <URL>/' -e 's/^Token: .*/Token: <TOKEN>/'
}

download() {
  local name=$1 link token
  link=$(sed -n 's/^URL: //p' "$work/$name.out" | tail -n 1)
  token=$(sed -n 's/^Token: //p' "$work/$name.out" | tail -n 1)
  curl -fsS -H "Authorization: Bearer $token" -o "$work/$name.download" "$link"
  sha256sum "$work/$name.download" | cut -d' ' -f1
}

upload linux "$hoistr"
upload windows "$wine" "$exe"

ok=1
for name in linux windows; do
  if [[ $(cat "$work/$name.status") != 0 || -s $work/$name.err ]]; then
    echo "the $name build's upload failed (status $(cat "$work/$name.status")):" >&2
    cat "$work/$name.out" "$work/$name.err" >&2
    exit 1
  fi
done
if diff <(normalized linux) <(normalized windows); then
  echo "hoistr.exe under wine: its $(wc -l <"$work/windows.out") lines of output are the Linux build's"
else
  echo "FAILED: hoistr.exe's output differs from the Linux build's (< Linux, > Windows)"
  ok=0
fi
if grep -q $'\r$' "$work/windows.out"; then
  echo "FAILED: hoistr.exe wrote CR LF line ends"
  ok=0
fi
echo "file SHA-256:       $original"
for name in linux windows; do
  downloaded=$(download "$name")
  echo "downloaded SHA-256: $downloaded ($name build's upload)"
  [[ $downloaded == "$original" ]] || { echo "FAILED: the $name build's download differs"; ok=0; }
done
((ok)) && echo "PASS" || { echo "FAIL"; exit 1; }
