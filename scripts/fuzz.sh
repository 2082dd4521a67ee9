#!/usr/bin/env bash
# Builds the fuzz targets with clang into build/fuzz and runs each in turn from a
# working copy of its seed corpus in fuzz/corpus/, so the repository is left as it
# is. Any crash, failed property, leak or hang fails the run; the input that caused
# it is kept in build/fuzz/artifacts/<target>/.
#   bash scripts/fuzz.sh            the check (the test command's): each target
#                                   replays its corpus, then runs a fixed number of
#                                   inputs from a fixed seed, the same on every run
#   bash scripts/fuzz.sh SECONDS    exploring: each target runs for SECONDS from a
#                                   new seed; an input that fails joins its corpus
#                                   with the test that shows the fault mended
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=
if (($#)); then
  seconds=$1
  if ! [[ $seconds =~ ^[1-9][0-9]*$ ]] || (($# > 1)); then
    echo "usage: scripts/fuzz.sh [SECONDS]" >&2
    exit 2
  fi
fi
targets=(options record finalize_answer request_layout quote location)
# The check's inputs per target, after its corpus: each takes some seconds here.
declare -A runs=([options]=100000 [record]=50000 [finalize_answer]=100000
  [request_layout]=100000 [quote]=100000 [location]=100000)
seed=20261218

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
  if [[ -n $seconds ]]; then
    limits=(-max_total_time="$seconds")
    runner=()
  else
    limits=(-runs="${runs[$target]}" -seed="$seed" -reload=0)
    # The same inputs on every run: libFuzzer takes the operands of the code's
    # comparisons as material for new inputs, pointers among them, so the addresses
    # must be the same each time: no address randomisation, and an environment of
    # the same size (it lies on the stack).
    runner=(env -i PATH=/usr/bin:/bin setarch "$(uname -m)" -R)
  fi
  # One process at a time: the machine is shared. A single input taking 10 s is a hang.
  if "${runner[@]}" build/fuzz/fuzz_$target "${limits[@]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" > "$log" 2>&1; then
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    units=$(find "$corpus" -type f | wc -l)
    echo "fuzz $target: ${executed:-?} executions, corpus $seeds -> $units units, no crash"
  else
    echo "fuzz $target: FAILED (input kept in $artifacts/)"
    tail -n 60 "$log"
    status=1
  fi
done
exit $status
