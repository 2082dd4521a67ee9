#!/usr/bin/env bash
# A whole upload against what a user could do by hand with the standard tools.
#   bash bench/upload.sh [RUNS] [SIZES_MIB...]     (default 5 runs; 1024 and 4096 MiB)
# Twice: with the processor's SHA instructions, then with them hidden from OpenSSL
# (OPENSSL_ia32cap=":~0x20000000", as on a machine without them). Each time, for
# each size: a random file (page-cached), then RUNS alternating rounds of
#   (a) hoistr -u ID FILE -w 2                      to hoistr-server --discard
#   (b) openssl dgst -sha256 FILE; curl -T FILE     (one chunked PUT, no "Expect")
#   (c) hoistr -u ID FILE -w 8
# to the same discarding server on loopback, each under /usr/bin/time -v; then RUNS
# alternating rounds of the digest pass alone (digest_bench) against
# `openssl dgst -sha256`. Prints medians, ratios, throughput, peak RSS and CPU time,
# checks the targets and ends with PASS (status 0) or FAIL (status 1).
# SHA_CASES="native" or "masked" runs one case only.
# Needs the sizes' largest free under TMPDIR (default /tmp) and as much free memory.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
runs=${1:-5}
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(1024 4096)
workers=2
build=build/release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C "$build" hoistr hoistr-server digest_bench > /dev/null
hoistr=$PWD/$build/hoistr
server=$PWD/$build/server/hoistr-server
digestBench=$PWD/$build/bench/digest_bench

dir=$(mktemp -d)
serverPid=""
cleanup() {
  if [[ -n $serverPid ]]; then kill "$serverPid" 2> /dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

# Room for the files on disk and in the page cache: one at a time.
needKiB=0
for s in "${sizes[@]}"; do ((s * 1024 > needKiB)) && needKiB=$((s * 1024)); done
freeKiB=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
availKiB=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
if ((freeKiB < needKiB + 1048576)); then
  echo "not enough disk space under $dir: $((freeKiB / 1024)) MiB free, $((needKiB / 1024 + 1024)) MiB needed" >&2
  exit 1
fi
if ((availKiB < needKiB + 2097152)); then
  echo "not enough free memory to keep the files cached: $((availKiB / 1024)) MiB available, $((needKiB / 1024 + 2048)) MiB needed" >&2
  exit 1
fi

"$server" --discard --listen 127.0.0.1:0 2> "$dir/server.log" &
serverPid=$!
url=$(listeningUrl "$dir/server.log" 127.0.0.1)
[[ -n $url ]] || { echo "hoistr-server did not start" >&2; cat "$dir/server.log" >&2; exit 1; }
id=0123456789abcdef0123456789abcdef

# The server's CPU time so far, in seconds.
serverCpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($14 + $15) / hz }' "/proc/$serverPid/stat"
}

# (b): what a user would type, as one shell command so that /usr/bin/time counts both;
# it notes when curl starts in $4, for the split of the time.
byHand='d=$(openssl dgst -sha256 -r "$1" | cut -c1-64)
date +%s%3N > "$4"
code=$(curl -sS -o /dev/null -w "%{http_code}" -T "$1" -H "Transfer-Encoding: chunked" -H "Expect:" \
  "$2/api/uploads/$3?file_digest=$d&filename=$(basename "$1")&part_digest=$d&part_number=1")
[ "$code" = 201 ]'

# When the first part upload of the server log's lines after the given count
# began, in milliseconds since the epoch (its log line ends it and says how long
# it took).
firstPutStart() {
  # awk reads the log itself: a tail in front of it could die of SIGPIPE once awk
  # has its line, which pipefail takes for a failure.
  awk -v skip="$1" 'NR > skip && $3 == "PUT" { print $1, $6; exit }' "$dir/server.log" |
    { read -r at took && echo $(($(date -d "$at" +%s%3N) - ${took%ms})); }
}

# Copies hoistr's output to the file $1 and notes in $1.digestAt when the line that
# ends the digest pass came (milliseconds since the epoch): hoistr writes it as the
# pass ends.
stampDigestLine() {
  local line
  while IFS= read -r line; do
    if [[ $line =~ ^------\ [0-9a-f]{64}\  && ! -s $1.digestAt ]]; then
      local now=${EPOCHREALTIME/./}
      echo "${now:0:-3}" > "$1.digestAt"
    fi
    printf '%s\n' "$line"
  done > "$1"
}

# Runs a command under /usr/bin/time -v; prints "wall cpu rssKiB serverCpu first gap user"
# where first is the seconds up to the first part upload ((a): existence check,
# whole-file digest, first part read and hashed) or up to curl's start ((b)), and
# gap the seconds from the end of (a)'s digest pass to its first part upload (0 for (b)),
# and user the CPU seconds spent outside the kernel.
measure() {
  local before after start logLines first putAt gap=0
  before=$(serverCpu)
  logLines=$(wc -l < "$dir/server.log")
  rm -f "$dir/curlStart" "$dir/out.txt.digestAt"
  start=$(date +%s%3N)
  if ! /usr/bin/time -v -o "$dir/time.txt" "$@" 2> "$dir/err.txt" | stampDigestLine "$dir/out.txt"; then
    echo "failed: $*" >&2
    cat "$dir/out.txt" "$dir/err.txt" >&2
    exit 1
  fi
  after=$(serverCpu)
  if [[ -s $dir/curlStart ]]; then
    first=$(($(cat "$dir/curlStart") - start))
  else
    putAt=$(firstPutStart "$logLines" || echo "$start")
    first=$((putAt - start))
    if [[ -s $dir/out.txt.digestAt ]]; then gap=$((putAt - $(cat "$dir/out.txt.digestAt"))); fi
  fi
  awk -v sb="$before" -v sa="$after" -v first="$first" -v gap="$gap" '
    /Elapsed \(wall clock\) time/ {
      n = split($NF, t, ":"); wall = 0
      for (i = 1; i <= n; i++) wall = wall * 60 + t[i]
    }
    /User time \(seconds\)/ { user = $NF }
    /System time \(seconds\)/ { sys = $NF }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%.2f %.2f %d %.2f %.2f %.3f %.2f\n", wall, user + sys, rss, sa - sb, first / 1000, gap / 1000, user }' \
    "$dir/time.txt"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); print (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }
col() { local i=$1; shift; printf '%s\n' "$@" | awk -v i="$i" '{ print $i }'; }

ok=1
check() {  # check NAME VALUE LIMIT: passes when VALUE <= LIMIT
  if awk -v v="$2" -v l="$3" 'BEGIN { exit !(v <= l) }'; then
    echo "  target: $1 $2 <= $3  met"
  else
    echo "  target: $1 $2 <= $3  NOT MET"
    ok=0
  fi
}

# No part is held in memory: a run's memory is the program, a ring of 4 MiB for
# the digest pass and a thread and connection per worker, at -w 2 and -w 8 alike.
rssLimitKiB=$((48 * 1024))
read -r -a shaCases <<< "${SHA_CASES:-native masked}"

# The machine, so that figures from different machines can be told apart: its CPU
# and how fast it hashes (with SHA instructions SHA-256 runs at about twice the speed,
# and hashing then no longer hides the other costs of a run).
cpuModel=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
shaInstructions=$(grep -qw sha_ni /proc/cpuinfo && echo yes || echo no)
shaSpeed=$(openssl speed -evp sha256 -bytes 16384 -seconds 2 2> /dev/null |
  awk '/^sha256/ { v = $NF; sub(/k$/, "", v); printf "%.2f", v * 1000 / 1e9 }')
echo "machine: ${cpuModel:-unknown CPU}, $(nproc) processors; SHA instructions: $shaInstructions;"
echo "  openssl speed -evp sha256 (16 KiB blocks): ${shaSpeed:-?} GB/s"
maskedSpeed=$(OPENSSL_ia32cap=":~0x20000000" openssl speed -evp sha256 -bytes 16384 -seconds 2 2> /dev/null |
  awk '/^sha256/ { v = $NF; sub(/k$/, "", v); printf "%.2f", v * 1000 / 1e9 }')
echo "  with them hidden from OpenSSL (OPENSSL_ia32cap=\":~0x20000000\"): ${maskedSpeed:-?} GB/s"
echo "  load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "hoistr-server --discard at $url; $runs alternating rounds per size, medians;"
echo "timings are of a shared machine: compare the medians, not single runs."
# Whether the last measured run of hoistr finished its upload.
finished() {
  grep -q '^File successfully uploaded and finalized$' "$dir/out.txt" || {
    echo "hoistr did not finish the upload" >&2
    cat "$dir/out.txt" >&2
    exit 1
  }
}

summary=()
for case in "${shaCases[@]}"; do
  case $case in
    # Where hashing is fast the send decides; where it is slow, the two hashes do.
    native) label="SHA" wallLimit=0.8 cpuLimit="" ; unset OPENSSL_ia32cap ;;
    masked) label="no SHA" wallLimit=1.0 cpuLimit=1.6; export OPENSSL_ia32cap=":~0x20000000" ;;
    *) echo "unknown SHA case: $case (native, masked)" >&2; exit 2 ;;
  esac
  peakRss=()
  for mib in "${sizes[@]}"; do
    file=$dir/${mib}MiB.bin
    head -c $((mib * 1048576)) /dev/urandom > "$file"
    cat "$file" > /dev/null # into the page cache
    bytes=$((mib * 1048576))

    # One unmeasured round of each, to settle the caches and the server.
    measure "$hoistr" --url "$url" -u "$id" "$file" -w "$workers" > /dev/null
    measure sh -c "$byHand" sh "$file" "$url" "$id" "$dir/curlStart" > /dev/null

    a=() b=() c=() da=() db=()
    for ((i = 1; i <= runs; i++)); do
      a+=("$(measure "$hoistr" --url "$url" -u "$id" "$file" -w "$workers")")
      finished
      b+=("$(measure sh -c "$byHand" sh "$file" "$url" "$id" "$dir/curlStart")")
      c+=("$(measure "$hoistr" --url "$url" -u "$id" "$file" -w 8)")
      finished
    done
    for ((i = 1; i <= runs; i++)); do
      da+=("$(measure "$digestBench" "$file")")
      ours=$(cut -c1-64 "$dir/out.txt")
      db+=("$(measure openssl dgst -sha256 -r "$file")")
      [[ $ours == "$(cut -c1-64 "$dir/out.txt")" ]] || { echo "digest mismatch" >&2; exit 1; }
    done

    aWall=$(median $(col 1 "${a[@]}")) bWall=$(median $(col 1 "${b[@]}"))
    aCpu=$(median $(col 2 "${a[@]}")) bCpu=$(median $(col 2 "${b[@]}"))
    aRss=$(median $(col 3 "${a[@]}")) aRssMax=$(col 3 "${a[@]}" | sort -n | tail -1)
    cWall=$(median $(col 1 "${c[@]}")) cCpu=$(median $(col 2 "${c[@]}"))
    bRss=$(median $(col 3 "${b[@]}")) cRssMax=$(col 3 "${c[@]}" | sort -n | tail -1)
    aSrv=$(median $(col 4 "${a[@]}")) bSrv=$(median $(col 4 "${b[@]}"))
    aFirst=$(median $(col 5 "${a[@]}")) bFirst=$(median $(col 5 "${b[@]}"))
    aRest=$(median $(printf '%s\n' "${a[@]}" | awk '{ print $1 - $5 }'))
    bRest=$(median $(printf '%s\n' "${b[@]}" | awk '{ print $1 - $5 }'))
    daWall=$(median $(col 1 "${da[@]}")) dbWall=$(median $(col 1 "${db[@]}"))
    # openssl dgst's user time is one SHA-256 stream over the file; (a) has to do all
    # that (b) does and hash every byte once more, for the part digests.
    dbUser=$(median $(col 7 "${db[@]}"))
    floor=$(awk -v b="$bCpu" -v h="$dbUser" 'BEGIN { printf "%.2f\n", (b + h) / b }')
    peakRss+=("$aRssMax")
    summary+=("$(printf '%-7s %6s MiB  wall %5.2f s / %5.2f s = %4.2f   CPU %5.2f s / %5.2f s = %4.2f   RSS -w 2: %6d KiB  -w 8: %6d KiB' \
      "$label" "$mib" "$aWall" "$bWall" "$(ratio "$aWall" "$bWall")" "$aCpu" "$bCpu" "$(ratio "$aCpu" "$bCpu")" "$aRssMax" "$cRssMax")")

    echo
    echo "== $label: $mib MiB ($bytes bytes), $runs rounds"
    echo "  (a) hoistr -w $workers      wall s: $(col 1 "${a[@]}" | xargs)  median $aWall"
    echo "      CPU s: $(col 2 "${a[@]}" | xargs)  median $aCpu;  server CPU s: median $aSrv"
    echo "      peak RSS KiB: $(col 3 "${a[@]}" | xargs)  median $aRss, max $aRssMax"
    echo "      up to the first part sent: median $aFirst s; from there: median $aRest s"
    echo "      throughput: $(awk -v b="$bytes" -v t="$aWall" 'BEGIN { printf "%.0f", b / t / 1e6 }') MB/s"
    echo "  (b) openssl dgst + curl -T  wall s: $(col 1 "${b[@]}" | xargs)  median $bWall"
    echo "      CPU s: $(col 2 "${b[@]}" | xargs)  median $bCpu;  server CPU s: median $bSrv"
    echo "      openssl: median $bFirst s; curl: median $bRest s; peak RSS KiB: median $bRss"
    echo "  (c) hoistr -w 8      wall s: $(col 1 "${c[@]}" | xargs)  median $cWall"
    echo "      CPU s: $(col 2 "${c[@]}" | xargs)  median $cCpu"
    echo "      peak RSS KiB: $(col 3 "${c[@]}" | xargs)  max $cRssMax"
    echo "  whole-file digest pass      wall s: $(col 1 "${da[@]}" | xargs)  median $daWall"
    echo "  openssl dgst -sha256        wall s: $(col 1 "${db[@]}" | xargs)  median $dbWall"
    gap=$(median $(col 6 "${a[@]}"))
    echo "  (a) from the end of its digest pass to the first part sent: $(col 6 "${a[@]}" | xargs)  median $gap s"
    check "wall (a)/(b)" "$(ratio "$aWall" "$bWall")" "$wallLimit"
    echo "  CPU (a)/(b) floor, (b) and one more SHA-256 stream at openssl's speed ($dbUser s): $floor"
    if [[ -n $cpuLimit ]]; then
      check "CPU (a)/(b)" "$(ratio "$aCpu" "$bCpu")" "$cpuLimit"
    else
      echo "  CPU (a)/(b): $(ratio "$aCpu" "$bCpu") (no target: every byte is hashed twice)"
    fi
    check "digest pass / openssl" "$(ratio "$daWall" "$dbWall")" 1.0
    check "digest pass end to first part s" "$gap" 0.1
    check "peak RSS KiB at -w $workers" "$aRssMax" "$rssLimitKiB"
    check "peak RSS KiB at -w 8" "$cRssMax" "$rssLimitKiB"
    rm -f "$file"
  done

  if ((${#peakRss[@]} > 1)); then
    spread=$(printf '%s\n' "${peakRss[@]}" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print hi - lo }')
    echo
    echo "$label: peak RSS over the sizes: ${peakRss[*]} KiB"
    check "peak RSS spread KiB" "$spread" 16384
  fi
done
unset OPENSSL_ia32cap
echo
echo "== hoistr against openssl dgst + curl -T (medians), peak RSS of hoistr (max)"
printf '%s\n' "${summary[@]}"
echo
if ((ok)); then
  echo "PASS"
else
  echo "FAIL"
  exit 1
fi
