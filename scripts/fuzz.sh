#!/usr/bin/env bash
# Builds the fuzz targets with clang into build/fuzz and runs each in turn for
# SECONDS (default 30) from a working copy of its seed corpus in fuzz/corpus/, so
# the repository is left as it is. Any crash, failed property, leak or hang fails
# the run; the input that caused it is kept in build/fuzz/artifacts/<target>/.
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
targets=(options record finalize_answer request_layout quote location)

cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build/fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for target in "${targets[@]}"; do
  corpus=$work/$target
  artifacts=build/fuzz/artifacts/$target
  cp -r "fuzz/corpus/$target" "$corpus"
  mkdir -p "$artifacts"
  seeds=$(find "$corpus" -type f | wc -l)
  log=$work/$target.log
  # One process at a time: the machine is shared. A single input taking 10 s is a hang.
  if build/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" > "$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    units=$(find "$corpus" -type f | wc -l)
    echo "fuzz $target: ${runs:-?} executions, corpus $seeds -> $units units, no crash"
  else
    echo "fuzz $target: FAILED (input kept in $artifacts/)"
    tail -n 60 "$log"
    status=1
  fi
done
exit $status
