#!/usr/bin/env bash
# Times the whole-file digest (computeFileDigest, through the digest_bench program)
# against `openssl dgst -sha256` on the same page-cached 1 GiB file, alternating the
# two, and checks that ours takes at most 1.1 times as long (best run of each).
#   bash bench/digest.sh [RUNS]      (default 5 runs of each)
# Needs about 1 GiB free under TMPDIR (default /tmp); the file is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=build/release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C "$build" digest_bench > /dev/null

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file=$dir/1GiB.bin
head -c 1073741824 /dev/urandom > "$file"
cat "$file" > /dev/null  # into the page cache

now() { date +%s%N; }
# Runs the command, checks its digest against the expected one, prints seconds.
timed() {
  local start end digest
  start=$(now)
  digest=$("$@" | cut -c1-64)
  end=$(now)
  if [[ -n ${expected:-} && $digest != "$expected" ]]; then
    echo "digest mismatch: $* gave $digest, expected $expected" >&2
    exit 1
  fi
  expected=$digest
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}

expected=""
timed openssl dgst -sha256 -r "$file" > /dev/null  # warm-up, and the expected digest
openssl_times=()
ours_times=()
for ((i = 1; i <= runs; i++)); do
  openssl_times+=("$(timed openssl dgst -sha256 -r "$file")")
  ours_times+=("$(timed "$build/bench/digest_bench" "$file")")
done

best() { printf '%s\n' "$@" | sort -n | head -1; }
openssl_best=$(best "${openssl_times[@]}")
ours_best=$(best "${ours_times[@]}")
ratio=$(awk -v a="$ours_best" -v b="$openssl_best" 'BEGIN { printf "%.3f\n", a / b }')

echo "1 GiB, page-cached, $runs runs each (seconds)"
echo "  openssl dgst -sha256: ${openssl_times[*]}  best $openssl_best"
echo "  computeFileDigest:    ${ours_times[*]}  best $ours_best"
echo "  ratio (best / best):  $ratio  (limit 1.1)"
if awk -v r="$ratio" 'BEGIN { exit !(r > 1.1) }'; then
  echo "FAIL"
  exit 1
fi
echo "PASS"
