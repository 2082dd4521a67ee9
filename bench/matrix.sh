#!/usr/bin/env bash
# The link matrix: the rules about connections (how many parts go at once, when a
# link counts as dead) weighed on many links, not one. Each row is one run of
# bench/link.sh (an emulated link between two network namespaces, 200 Mbit/s):
# curl -T beside hoistr -w 1/2/4/8 and beside hoistr -w 8 built to send every part
# at once. One table at the end: each sender's median throughput (MB/s of the
# file, its digest pass included: a row may give senders files of other sizes),
# then hoistr -w 8 against all at once, -w 2 and -w 8 against curl.
#   bash bench/matrix.sh [--runs N] [--parallel N] [--rows "clean40 clean150 ..."]
#                        [--senders "curl w1 w2 w4 w8 all8"] [--out DIR]
#   bash bench/matrix.sh --from DIR [--rows ...]: the table of the runs in DIR, again
# Defaults: 3 runs, 3 rows at a time side by side, every row and sender (fewer
# senders: a rule weighed again beside the senders that it leaves alone); the rows' own outputs
# in DIR (default a new folder under /tmp, named at the end).
#
# Rows (40 ms round trip and a queue of one bandwidth-delay product unless said):
#   clean40     512 MiB
#   clean150    512 MiB, 150 ms
#   cap         256 MiB, the service reads each connection at 2 MB/s at most
#   competing   256 MiB, 8 other uploads share the link, a queue of 3 products
#   jitter      512 MiB, 0-20 ms of jitter per round trip, in order
#   loss0.5     0.5 % loss each way: -w 8 and all at once with 512 MiB, curl once
#               with 64 MiB (one connection moves some 0.55 MB/s: 16 min for 512
#               MiB; -w 1 is left out, -w 2 and -w 4 too: their speeds scale as
#               their connections)
#   loss2       2 % loss each way: as loss0.5, 256 MiB once, curl with 32 MiB
#   smallqueue  256 MiB, 150 ms, a queue of 50 packets
#   restart     512 MiB, the service killed 5 s into each run and back 0.3 s later
#               (a sender that fails runs again, its times summed)
#   dead        512 MiB, the link cut for good 10 s into the run: seconds from the
#               cut until hoistr gives up (one run each; curl has no limit of its own)
# Rows run side by side share the machine: the emulators run under the real-time
# scheduler, so the links keep their timing; the table names the load.
#
# Runs as root (network namespaces); builds into build/release and
# build/release-all-at-once (BUILD=DIR for another). The machine's other work
# shows in each run's "late" count (deliveries more than 1 ms after their time).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

runs=3 parallel=3 out="" all="curl w1 w2 w4 w8 all8" from=""
rows="clean40 clean150 cap competing jitter loss0.5 loss2 smallqueue restart dead"
while (($#)); do
  if [[ $1 == -h || $1 == --help ]]; then printUsage "$0"; exit 0; fi
  needValue "$@"
  case $1 in
    --runs) runs=$2 ;;
    --parallel) parallel=$2 ;;
    --rows) rows=$2 ;;
    --out) out=$2 ;;
    --senders) all=$2 ;;
    --from) from=$2 ;;
    *) echo "unknown option $1 (--help for usage)" >&2; exit 2 ;;
  esac
  shift 2
done
if [[ -z $from ]]; then
((EUID == 0)) || { echo "bench/matrix.sh makes network namespaces: run it as root" >&2; exit 1; }

bash scripts/setup.sh iproute2 util-linux jq > /dev/null
build=${BUILD:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C "$build" hoistr hoistr-server link_emulator capped_proxy > /dev/null
cmake -S . -B "$build-all-at-once" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-DHOISTR_BENCH_ALL_AT_ONCE > /dev/null
ninja -C "$build-all-at-once" hoistr > /dev/null
export LINK_BUILT=1 BUILD="$build"

out=${out:-$(mktemp -d /tmp/matrix.XXXXXX)}
mkdir -p "$out"
# A queue of three bandwidth-delay products at 40 ms and 200 Mbit/s.
deepQueue=$((3 * 667))
rowOptions() {
  case $1 in
    clean40) echo "" ;;
    clean150) echo "--delay 150" ;;
    cap) echo "--connection-cap 2" ;;
    competing) echo "--competing 8 --limit $deepQueue" ;;
    jitter) echo "--jitter 20" ;;
    loss0.5) echo "--loss 0.5" ;;
    loss2) echo "--loss 2" ;;
    smallqueue) echo "--delay 150 --limit 50" ;;
    restart) echo "--restart-after 5" ;;
    *) return 1 ;;
  esac
}
# A row's runs of bench/link.sh, one per line: MIB RUNS SENDERS... (the senders of
# --senders among them).
rowRuns() {
  local row=$1 only
  only() {
    local want=" $1 " s kept=""
    for s in $all; do [[ $want == *" $s "* ]] && kept+=" $s"; done
    echo "$kept"
  }
  case $row in
    loss0.5)
      [[ -n $(only "w8 all8") ]] && echo "512 $runs$(only "w8 all8")"
      [[ -n $(only curl) ]] && echo "64 1 curl"
      ;;
    loss2)
      [[ -n $(only "w8 all8") ]] && echo "256 1$(only "w8 all8")"
      [[ -n $(only curl) ]] && echo "32 1 curl"
      ;;
    clean40 | clean150 | jitter | restart) echo "512 $runs $all" ;;
    *) echo "256 $runs $all" ;;
  esac
  return 0
}
for row in $rows; do
  [[ $row == dead ]] || rowOptions "$row" > /dev/null || { echo "no such row: $row" >&2; exit 2; }
done

started=$(date '+%Y-%m-%d %H:%M')
loadBefore=$(cut -d' ' -f1-3 /proc/loadavg)
runRow() {
  local row=$1 s
  if [[ $row == dead ]]; then
    for s in $all; do
      [[ $s == curl ]] && continue
      bash bench/link.sh --size 512 --cut-after 10 --give-up-limit 900 \
        --cut-workers "$([[ $s == all* ]] && echo "$s" || echo "${s#w}")" > "$out/dead-$s.txt" 2>&1 || true
      awk -v s="$s" '/hoistr exit status/ { for (i = 1; i <= NF; i++) if ($i == "s" && $(i + 1) == "after") print s, $(i - 1) }' \
        "$out/dead-$s.txt" | head -1 >> "$out/dead.medians"
    done
  else
    local size n senders i=0
    while read -r size n senders; do
      i=$((i + 1))
      # shellcheck disable=SC2046
      bash bench/link.sh $(rowOptions "$row") --size "$size" --runs "$n" --senders "$senders" \
        --medians "$out/$row.medians" > "$out/$row$([[ $i == 1 ]] || echo "-$i").txt" 2>&1 ||
        echo "row $row failed: see $out/$row.txt" >&2
    done < <(rowRuns "$row")
  fi
}
pids=()
for row in $rows; do
  rm -f "$out/$row.medians"
  runRow "$row" &
  pids+=($!)
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
done
wait || true
echo "link matrix: hoistr $(git rev-parse --short HEAD)$([[ -n $(git status --porcelain -- src server) ]] && echo ' (with changes)'), medians of $runs runs;" \
  "$parallel rows side by side" > "$out/header.txt"
echo "  $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) processors;" \
  "started $started, load average $loadBefore before, $(cut -d' ' -f1-3 /proc/loadavg) after" >> "$out/header.txt"
else
  out=$from
fi

# A sender's median in a row: MB/s (the dead row: seconds from the cut to the end).
value() {
  awk -v s="$2" -v dead="$([[ $1 == dead ]] && echo 1 || echo 0)" \
    '$1 == s { v = $3 / $2 / 1e6; if (dead) print $2; else printf(v < 10 ? "%.2f\n" : "%.1f\n", v) }' "$out/$1.medians" 2> /dev/null || true
}
cat "$out/header.txt" 2> /dev/null || true
echo "  MB/s of the file, its digest pass included (loss rows: see --help); dead: one run,"
echo "  seconds from the cut to the end; the link's payload capacity is 24.1 MB/s"
echo
echo "| row | curl -T | -w 1 | -w 2 | -w 4 | -w 8 | -w 8 all at once | -w 8 / all at once | -w 2 / curl | -w 8 / curl |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for row in $rows; do
  line="| $row"
  for s in curl w1 w2 w4 w8 all8; do
    v=$(value "$row" "$s")
    line+=" | ${v:--}"
  done
  w8=$(value "$row" w8) a8=$(value "$row" all8) w2=$(value "$row" w2) c=$(value "$row" curl)
  # Speed against speed (a dead link is the other way: giving up sooner is
  # better, and the table shows the times).
  ratio() { [[ -n $1 && -n $2 ]] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }' || echo -; }
  if [[ $row == dead ]]; then
    line+=" | - | - | - |"
  else
    line+=" | $(ratio "$w8" "$a8") | $(ratio "$w2" "$c") | $(ratio "$w8" "$c") |"
  fi
  echo "$line"
done
echo
echo "each row's runs: $out"
