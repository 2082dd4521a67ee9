#!/usr/bin/env bash
# The README's main command: installs what is missing, builds, and runs one real
# upload from end to end. It starts hoistr-server on a temporary data directory,
# creates an upload, makes a sample file of a few hundred MiB (several parts),
# uploads it with hoistr, downloads the result with the URL and token that hoistr
# printed, compares the SHA-256 digests and prints the verdict. Everything it
# makes lives in one temporary directory, removed at the end with the server.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
# Only the two programs: the tests are built by the test command.
bash scripts/build.sh release hoistr hoistr-server

hoistr=$root/build/release/hoistr
server=$root/build/release/server/hoistr-server
sample_size=$((300 * 1024 * 1024 + 12345)) # six full parts of 50 MiB and a short seventh

work=$(mktemp -d "${TMPDIR:-/tmp}/hoistr-demo.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n=== %s\n' "$*"; }
fail() {
  printf '\nVerdict: FAILED: %s\n' "$*"
  if [[ -s $work/server.log ]]; then
    printf '\nLast lines of the server log:\n'
    tail -n 5 "$work/server.log"
  fi
  exit 1
}

# Starts hoistr-server listening on $1; sets server_pid and url, or fails when
# the server ends before it listens.
start_server() {
  : >"$work/server.log"
  "$server" --listen "$1" --data "$work/data" 2>"$work/server.log" &
  server_pid=$!
  while ! grep -q 'Listening on ' "$work/server.log"; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid" 2>/dev/null || true
      server_pid=
      return 1
    fi
    sleep 0.1
  done
  url=$(sed -n 's/.*Listening on \(https\?:\/\/[^ ]*\) .*/\1/p' "$work/server.log" | head -n 1)
}

step "Starting hoistr-server with its data in $work/data"
# The default address is the one hoistr uses by default; when another program
# holds that port, the server takes a free one and hoistr is told with --url.
default_listen=$("$server" --help | grep -o 'default 127\.0\.0\.1:[0-9]*' | cut -d' ' -f2)
url_option=()
if ! start_server "$default_listen"; then
  start_server 127.0.0.1:0 || fail "hoistr-server did not start: $(cat "$work/server.log")"
  url_option=(--url "$url")
fi
echo "Listening on $url"

step "Creating an upload"
id=$("$server" create --data "$work/data")
echo "Upload ID: $id"

step "Making a sample file of $sample_size bytes"
head -c "$sample_size" /dev/urandom >"$work/sample.bin"
original=$(sha256sum "$work/sample.bin" | cut -d' ' -f1)
echo "SHA-256: $original"

step "Uploading it with hoistr"
command=("$hoistr" -u "$id" "${url_option[@]}" sample.bin)
echo "\$ hoistr -u $id ${url_option[*]:+${url_option[*]} }sample.bin"
set +e
if [[ -t 1 ]]; then
  # On a terminal, hoistr draws its progress bars live; script(1) keeps a copy
  # of what it printed, for the URL and the token.
  (cd "$work" && script -qefc "$(printf '%q ' "${command[@]}")" hoistr.out)
else
  (cd "$work" && "${command[@]}" | tee hoistr.out; exit "${PIPESTATUS[0]}")
fi
status=$?
set -e
[[ $status -eq 0 ]] || fail "hoistr ended with status $status"

download_url=$(tr -d '\r' <"$work/hoistr.out" | sed -n 's/^URL: //p' | tail -n 1)
token=$(tr -d '\r' <"$work/hoistr.out" | sed -n 's/^Token: //p' | tail -n 1)
[[ -n $download_url && -n $token ]] || fail "hoistr printed no URL and token"

step "Downloading $download_url with the token"
curl -fsS -H "Authorization: Bearer $token" -o "$work/download.bin" "$download_url" ||
  fail "the download failed"
downloaded=$(sha256sum "$work/download.bin" | cut -d' ' -f1)
echo "SHA-256: $downloaded"

step "Stopping hoistr-server"
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=

if [[ $downloaded == "$original" ]]; then
  printf '\nVerdict: OK: the downloaded file is the uploaded one (SHA-256 %s)\n' "$original"
else
  fail "the downloaded file differs from the uploaded one"
fi
