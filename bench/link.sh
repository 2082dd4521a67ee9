#!/usr/bin/env bash
# Uploads over an emulated network link: hoistr with 1, 2, 4 and 8 workers against
# one `curl -T` of the whole file, to hoistr-server --discard.
#   bash bench/link.sh [--delay MS] [--rate MBIT] [--loss PERCENT] [--jitter MS] [--size MIB]
#                      [--runs N] [--limit PACKETS] [--cc ALGORITHM] [--workers "1 2 4 8"]
#                      [--senders "curl w1 w2 w4 w8 all8"] [--connection-cap MB_PER_S]
#                      [--competing N] [--restart-after SECONDS] [--medians FILE]
#   bash bench/link.sh --cut-after SECONDS [--give-up-limit SECONDS] [--cut-workers N|allN]
#                      [link options]
#   (either mode) --trace DIR: samples the senders' TCP connections (see below)
# Defaults: 40 ms round trip, 200 Mbit/s, no loss, no jitter, 512 MiB, 1 run, cubic.
#
# The link: two network namespaces made for the run, a TUN device in each, and
# bench/link_emulator between them (in this namespace, holding both devices) with
#   --delay MS       the round trip: half of it on the way to the server, half back;
#   --rate MBIT      each direction's rate (0: no limit);
#   --loss PERCENT   random loss, in each direction;
#   --jitter MS      packets up to MS of the round trip later (half each way), the
#                    extra drawn anew every 5 ms, packets kept in order;
#   --limit PACKETS  the queue in front of each direction (tail drop); by default one
#                    bandwidth-delay product of 1500-byte packets, at least 100;
#   --cc ALGORITHM   TCP congestion control in both namespaces (cubic: Linux's and
#                    Windows' default).
# The server (hoistr-server --discard on 198.18.0.2, an address of the range set
# aside for benchmarks) runs in one namespace, the senders in the other (198.18.0.1).
# What else the service and the link do:
#   --connection-cap MB_PER_S  the service reads each connection at most this fast
#                    (bench/capped_proxy in front of the server, in its namespace):
#                    connections held by the receive window, not by loss;
#   --competing N    N other uploads (curl -T of the same file, again and again)
#                    share the link while each sender runs;
#   --restart-after SECONDS  the service is killed (SIGKILL) that long into each
#                    sender's run, and listens again on its port 0.3 s later; a
#                    sender that fails is run again (at most 3 times in all) and its
#                    time is the sum, until the file is up.
# Senders (--senders, or curl and the --workers counts): curl (one `curl -T`),
# wN (hoistr -w N), allN (hoistr -w N built with every part sent at once, whatever
# the link: the benchmark's own build in BUILD-all-at-once, the rule weighed).
#
# Table mode: --runs rounds, each sender once per round, in the order given; then a
# table of the median wall time, throughput, the share of the link's payload
# capacity used, and speed against curl (--medians FILE: also "SENDER SECONDS BYTES"
# lines there, for bench/matrix.sh). hoistr's time includes its whole-file digest pass; curl's
# does not (its digest is taken once, before).
#
# Cut mode (--cut-after SECONDS): one hoistr -w N (--cut-workers, default 4) upload
# of the --size file; SECONDS after it starts the link goes down for good (every
# packet dropped, in both directions); reports hoistr's exit status, its last
# lines, and the time from the cut to its exit; gives up waiting after
# --give-up-limit seconds (default 1200). Then the link is mended and hoistr runs
# again: its status and time, and the bytes it sent against the parts its record
# lacked. Many parts left at the cut show what a
# dead link costs: --size 2048 --cut-workers 2 --cut-after 10 leaves some 35.
#
# Trace (--trace DIR): during each run, every 50 ms, `ss -tin` of the sender's
# connections to the server goes to DIR/<round>-<sender>.ss, and a summary follows
# the run's line: per connection the seconds it was open (from the run's start), the
# MiB acknowledged, its congestion window (median and largest, in packets) and the
# time it moved no byte while open; then the time no connection moved a byte.
#
# Runs as root. Builds into build/release like bench/upload.sh (BUILD=DIR for another
# build directory). Everything it made (namespaces, devices, processes, files) is gone
# when it ends, however it ends. Needs the file's size free under TMPDIR (default /tmp),
# and as much free memory to keep it cached.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

delay=40 rate=200 loss=0 jitter=0 size=512 runs=1 limit="" cc=cubic workers="1 2 4 8"
senders="" connectionCap="" competing=0 restartAfter="" medians=""
cutAfter="" giveUpLimit=1200 cutWorkers=4 trace=""
while (($#)); do
  if [[ $1 == -h || $1 == --help ]]; then printUsage "$0"; exit 0; fi
  needValue "$@"
  case $1 in
    --delay) delay=$2 ;;
    --rate) rate=$2 ;;
    --loss) loss=$2 ;;
    --jitter) jitter=$2 ;;
    --senders) senders=$2 ;;
    --connection-cap) connectionCap=$2 ;;
    --competing) competing=$2 ;;
    --restart-after) restartAfter=$2 ;;
    --medians) medians=$2 ;;
    --size) size=$2 ;;
    --runs) runs=$2 ;;
    --limit) limit=$2 ;;
    --cc) cc=$2 ;;
    --workers) workers=$2 ;;
    --cut-after) cutAfter=$2 ;;
    --give-up-limit) giveUpLimit=$2 ;;
    --cut-workers) cutWorkers=$2 ;;
    --trace) trace=$2 ;;
    *) echo "unknown option $1 (--help for usage)" >&2; exit 2 ;;
  esac
  shift 2
done
isNumber() { [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]]; }
for v in "$delay" "$rate" "$loss" "$jitter" "$cutAfter" "$giveUpLimit" "$connectionCap" \
  "$restartAfter"; do
  [[ -z $v ]] || isNumber "$v" || { echo "not a number: $v" >&2; exit 2; }
done
for v in "$size" "$runs" "${cutWorkers#all}" $workers $limit; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "not a positive whole number: $v" >&2; exit 2; }
done
[[ $competing =~ ^[0-9]+$ ]] || { echo "not a whole number: $competing" >&2; exit 2; }
if [[ -z $senders ]]; then
  senders=curl
  for w in $workers; do senders+=" w$w"; done
fi
for s in $senders; do
  [[ $s == curl || $s =~ ^(w|all)[1-9][0-9]*$ ]] || { echo "not a sender: $s" >&2; exit 2; }
done
if [[ -n $medians ]]; then medians=$(realpath -m "$medians"); fi
((EUID == 0)) || { echo "bench/link.sh makes network namespaces: run it as root" >&2; exit 1; }
if [[ -z $limit ]]; then
  limit=$(awk -v r="$rate" -v d="$delay" 'BEGIN { p = int(r * 1e6 * d / 1e3 / 8 / 1500 + 0.999); print (p < 100) ? 100 : p }')
fi

build=${BUILD:-build/release}
# LINK_BUILT=1: the programs are built already (bench/matrix.sh builds them once for
# the runs it makes side by side).
if [[ ${LINK_BUILT:-} != 1 ]]; then
  bash scripts/setup.sh iproute2 util-linux jq > /dev/null
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  ninja -C "$build" hoistr hoistr-server link_emulator capped_proxy > /dev/null
fi
hoistr=$PWD/$build/hoistr
proxy=$PWD/$build/bench/capped_proxy
# The build that sends every part at once, when a sender asks for it.
allAtOnce=$PWD/$build-all-at-once/hoistr
if [[ " $senders $cutWorkers" == *" all"* && ${LINK_BUILT:-} != 1 ]]; then
  cmake -S . -B "$build-all-at-once" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS=-DHOISTR_BENCH_ALL_AT_ONCE > /dev/null
  ninja -C "$build-all-at-once" hoistr > /dev/null
fi
server=$PWD/$build/server/hoistr-server
emulator=$PWD/$build/bench/link_emulator

tag=hl$$
nsClient=$tag-client nsServer=$tag-server
clientAddress=198.18.0.1 serverAddress=198.18.0.2
dir=$(mktemp -d)
emulatorPid="" serverPid="" senderPid="" tracePid="" proxyPid="" competingPids="" allowedBefore=""
cleanup() {
  local pid
  # The other uploads' loops, each with its curl, in sessions of their own.
  for pid in $competingPids; do kill -- -"$pid" 2> /dev/null || true; done
  for pid in "$tracePid" "$senderPid" $competingPids "$proxyPid" "$serverPid" "$emulatorPid"; do
    if [[ -n $pid ]]; then
      kill "$pid" 2> /dev/null || true
      wait "$pid" 2> /dev/null || true
    fi
  done
  ip netns del "$nsClient" 2> /dev/null || true
  ip netns del "$nsServer" 2> /dev/null || true
  if [[ -n $allowedBefore ]]; then echo "$allowedBefore" > "$allowedFile" || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# No proxy between the namespaces.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# Room for the file on disk and in the page cache.
needKiB=$((size * 1024))
freeKiB=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
availKiB=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
((freeKiB >= needKiB + 262144)) || { echo "not enough disk space under $dir" >&2; exit 1; }
((availKiB >= needKiB + 1048576)) || { echo "not enough free memory to keep the file cached" >&2; exit 1; }

# The namespaces: IPv4 only, the chosen congestion control. A namespace may only
# choose an algorithm of the machine's allowed list: the run adds it there for
# its duration.
allowedFile=/proc/sys/net/ipv4/tcp_allowed_congestion_control
if ! grep -qw -- "$cc" "$allowedFile"; then
  grep -qw -- "$cc" /proc/sys/net/ipv4/tcp_available_congestion_control ||
    modprobe "tcp_$cc" 2> /dev/null || true
  allowedBefore=$(cat "$allowedFile")
  echo "$allowedBefore $cc" > "$allowedFile"
fi
for ns in "$nsClient" "$nsServer"; do
  ip netns add "$ns"
  ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_congestion_control="$cc"
done

# The link. The emulator runs under the real-time scheduler, so that packets leave
# on time however busy the machine is; a run prints how late its deliveries were.
# Its CPU time includes the receiving side's TCP work, which runs as it writes each
# packet into the other namespace. The server and the senders run at nice -10: the
# machine's other work disturbs them less.
half=$(awk -v d="$delay" 'BEGIN { print d / 2 }')
chrt -f 10 "$emulator" --client-netns "$nsClient" --server-netns "$nsServer" \
  --up-delay "$half" --down-delay "$half" --rate "$rate" --loss "$loss" --limit "$limit" \
  --jitter "$(awk -v j="$jitter" 'BEGIN { print j / 2 }')" \
  --seed $$ > "$dir/emulator.out" 2> "$dir/emulator.log" &
emulatorPid=$!
for _ in $(seq 100); do
  grep -q ready "$dir/emulator.out" && break
  kill -0 "$emulatorPid" 2> /dev/null || break
  sleep 0.05
done
grep -q ready "$dir/emulator.out" || { echo "link_emulator did not start" >&2; cat "$dir/emulator.log" >&2; exit 1; }
ip -n "$nsClient" addr add "$clientAddress" peer "$serverAddress" dev tunc
ip -n "$nsServer" addr add "$serverAddress" peer "$clientAddress" dev tuns
for ns in "$nsClient" "$nsServer"; do
  ip -n "$ns" link set lo up
done
ip -n "$nsClient" link set tunc up
ip -n "$nsServer" link set tuns up

# The server, on a port of its choosing the first time and on the same one after a
# restart.
startServer() {
  : > "$dir/server.log"
  ip netns exec "$nsServer" nice -n -10 "$server" --discard --listen "$serverAddress:$1" 2> "$dir/server.log" &
  serverPid=$!
  serverUrl=$(listeningUrl "$dir/server.log" "$serverAddress")
  [[ -n $serverUrl ]] || { echo "hoistr-server did not start" >&2; cat "$dir/server.log" >&2; exit 1; }
}
startServer 0
url=$serverUrl
serverPort=${serverUrl##*:}
if [[ -n $connectionCap ]]; then
  ip netns exec "$nsServer" "$proxy" --listen "$serverAddress:$((serverPort == 65535 ? serverPort - 1 : serverPort + 1))" \
    --to "$serverAddress:$serverPort" \
    --rate "$(awk -v c="$connectionCap" 'BEGIN { printf "%.0f", c * 1e6 }')" > "$dir/proxy.out" 2> "$dir/proxy.log" &
  proxyPid=$!
  for _ in $(seq 100); do
    grep -q ready "$dir/proxy.out" && break
    sleep 0.05
  done
  grep -q ready "$dir/proxy.out" || { echo "capped_proxy did not start" >&2; cat "$dir/proxy.log" >&2; exit 1; }
  url="http://$serverAddress:$((serverPort == 65535 ? serverPort - 1 : serverPort + 1))"
fi
id=0123456789abcdef0123456789abcdef

# The round trip as TCP sees it: the median time of 5 connects.
connects=$(for _ in 1 2 3 4 5; do
  ip netns exec "$nsClient" curl -sS -o /dev/null -w '%{time_connect}\n' -I "$url/api/uploads/$id"
done)
rtt=$(printf '%s\n' $connects | sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", v[3] * 1000 }')

file=$dir/${size}MiB.bin
bytes=$((size * 1048576))
head -c "$bytes" /dev/urandom > "$file"
digest=$(sha256sum "$file" | cut -c1-64) # also reads it into the page cache

cpuModel=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
commit=$(git rev-parse --short HEAD 2> /dev/null || echo unknown)
if [[ -n $(git status --porcelain -- src server 2> /dev/null) ]]; then commit+=" (with changes)"; fi
read -r _ _ wmemMax < <(ip netns exec "$nsClient" sysctl -n net.ipv4.tcp_wmem)
read -r _ _ rmemMax < <(ip netns exec "$nsServer" sysctl -n net.ipv4.tcp_rmem)
# What the link carries of a sender's bytes: 1500-byte packets, 52 bytes of IP and TCP
# headers (with timestamps) in each.
capacity=$(awk -v r="$rate" 'BEGIN { if (r > 0) printf "%.1f MB/s", r * 1e6 / 8 * 1448 / 1500 / 1e6; else print "no limit" }')
rateText=$([[ $rate == 0 ]] && echo "no rate limit" || echo "$rate Mbit/s each way")
echo "link: ${delay} ms round trip (${half} ms each way), $rateText, ${loss} % loss each way,"
echo "  up to ${jitter} ms of jitter per round trip (in order),"
echo "  queue limit $limit packets, MTU 1500, deliveries coalesced within 0.2 ms, $cc;"
echo "  payload capacity $capacity;"
echo "  TCP connect takes $rtt ms; TCP buffers: send up to $wmemMax B, receive up to $rmemMax B"
echo "machine: ${cpuModel:-unknown CPU}, $(nproc) processors, Linux $(uname -r);" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "hoistr $commit; hoistr-server --discard at $url; ${size} MiB file ($bytes bytes)"
if [[ -n $connectionCap ]]; then echo "  the service reads each connection at most at $connectionCap MB/s"; fi
if ((competing > 0)); then echo "  $competing other uploads (curl -T, again and again) share the link"; fi
if [[ -n $restartAfter ]]; then echo "  the service is killed $restartAfter s into each run and listens again 0.3 s later"; fi

# The emulator's counters since the last call, in brief: packets lost, dropped by
# a full queue, dropped by the cut (up/down), the longest queue, the latest delivery;
# and the CPU time it took.
emulatorCpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$emulatorPid/stat"; }
echo 0 > "$dir/emulator.cpu"
linkCounters() {
  local lines cpu cpuBefore
  cpuBefore=$(cat "$dir/emulator.cpu")
  lines=$(wc -l < "$dir/emulator.log")
  kill -HUP "$emulatorPid"
  for _ in $(seq 50); do
    (($(wc -l < "$dir/emulator.log") >= lines + 2)) && break
    sleep 0.02
  done
  cpu=$(emulatorCpu)
  tail -n +$((lines + 1)) "$dir/emulator.log" | grep -E '^link_emulator: (up|down) ' | head -2 |
    awk -v cpu="$(awk -v a="$cpuBefore" -v b="$cpu" 'BEGIN { printf "%.1f", b - a }')" '
      { for (i = 3; i <= NF; i++) { split($i, kv, "="); v[$2, kv[1]] = kv[2] } }
      function both(k) { return v["up", k] "/" v["down", k] }
      END {
        late = v["up", "late_max_ms"] > v["down", "late_max_ms"] ? v["up", "late_max_ms"] : v["down", "late_max_ms"]
        printf "lost %s, queue drops %s (longest %s)%s, late > 1 ms %s (at most %.1f ms), emulator CPU %s s",
          both("lost"), both("queue_drops"), both("longest_queue"),
          (v["up", "cut"] + v["down", "cut"]) ? ", cut " both("cut") : "", both("late_over_1ms"), late, cpu
      }'
  echo "$cpu" > "$dir/emulator.cpu"
}
linkCounters > /dev/null # what the set-up sent

# The trace of a run: samples of its connections while it runs (startTrace NAME,
# stopTrace), and their summary (traceSummary NAME).
if [[ -n $trace ]]; then
  mkdir -p "$trace"
  trace=$(cd "$trace" && pwd)
fi
startTrace() {
  [[ -n $trace ]] || return 0
  ip netns exec "$nsClient" bash -c 'while :; do echo "@ $EPOCHREALTIME"; ss -tinH dst "$1"; sleep 0.05; done' \
    _ "$serverAddress" > "$trace/$1.ss" 2> /dev/null &
  tracePid=$!
}
stopTrace() {
  [[ -n $tracePid ]] || return 0
  kill "$tracePid" 2> /dev/null || true
  wait "$tracePid" 2> /dev/null || true
  tracePid=""
}
traceSummary() {
  [[ -n $trace ]] || return 0
  awk '
    $1 == "@" { t = $2; if (t0 == "") t0 = t; ts[++nt] = t; next }
    $1 == "ESTAB" || $1 ~ /^(FIN|CLOSE|LAST|TIME)/ { split($4, a, ":"); port = a[2]; next }
    port != "" {
      acked = 0; cwnd = 0
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^bytes_acked:/) acked = substr($i, 13) + 0
        if ($i ~ /^cwnd:/) cwnd = substr($i, 6) + 0
      }
      if (!(port in first)) { first[port] = t; order[++n] = port; last_acked[port] = 0; cwmax[port] = 0 }
      else if (acked == last_acked[port]) still[port] += t - seen[port]
      if (acked > last_acked[port]) moved[t] = 1
      seen[port] = t; last_acked[port] = acked
      cw[port, ++cwn[port]] = cwnd
      if (cwnd > cwmax[port]) cwmax[port] = cwnd
      port = ""
    }
    END {
      for (k = 1; k <= n; k++) {
        p = order[k]; m = cwn[p]
        # the median window: a simple selection over the samples
        for (i = 1; i <= m; i++) v[i] = cw[p, i] + 0
        for (i = 2; i <= m; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
        printf "    connection %d: open %.1f-%.1f s, %.1f MiB acked, cwnd median %d max %d, still %.1f s\n",
          k, first[p] - t0, seen[p] - t0, last_acked[p] / 1048576, v[int((m + 1) / 2)], cwmax[p], still[p]
      }
      for (i = 2; i <= nt; i++) if (!(ts[i] in moved)) idle += ts[i] - ts[i - 1]
      printf "    no connection moved a byte for %.1f s of %.1f s sampled\n", idle, ts[nt] - ts[1]
    }' "$trace/$1.ss"
}

# Runs a sender in the client namespace with its output in $dir/out.txt and its
# standard error in $dir/err.txt; sets status and seconds.
# The other uploads that share the link (--competing), each a loop of its own in a
# session of its own.
startCompeting() {
  local i
  competingPids=""
  for ((i = 1; i <= competing; i++)); do
    setsid ip netns exec "$nsClient" bash -c 'while :; do curl -sS -o /dev/null -T "$1" -H "Transfer-Encoding: chunked" \
      -H "Expect:" "$2" 2> /dev/null || sleep 0.1; done' _ "$file" \
      "$url/api/uploads/$(printf '%032x' "$i")?file_digest=$digest&filename=other&part_digest=$digest&part_number=1" &
    competingPids+=" $!"
  done
}
stopCompeting() {
  local pid
  for pid in $competingPids; do
    kill -- -"$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  competingPids=""
}

# Runs a sender in the client namespace with its output in $dir/out.txt and its
# standard error in $dir/err.txt; sets status and seconds. With --restart-after, the
# service goes down and up again during the run (restart=1).
status=0 seconds=0 restart=0
runSender() {
  local start end
  start=$EPOCHREALTIME
  (cd "$dir" && exec ip netns exec "$nsClient" nice -n -10 "$@") > "$dir/out.txt" 2> "$dir/err.txt" &
  senderPid=$!
  if ((restart)); then
    while kill -0 "$senderPid" 2> /dev/null &&
      awk -v s="$start" -v n="$EPOCHREALTIME" -v a="$restartAfter" 'BEGIN { exit !(n - s < a) }'; do
      sleep 0.02
    done
    if kill -0 "$senderPid" 2> /dev/null; then
      kill -KILL "$serverPid"
      wait "$serverPid" 2> /dev/null || true
      sleep 0.3
      startServer "$serverPort"
    fi
  fi
  status=0
  wait "$senderPid" || status=$?
  senderPid=""
  end=$EPOCHREALTIME
  seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')
}
# A sender until the file is up: once, or with --restart-after up to 3 times, the
# first one through the restart; seconds is the sum, tries how many it took.
tries=0
untilUp() {
  local total=0
  restart=$([[ -n $restartAfter ]] && echo 1 || echo 0)
  for tries in 1 2 3; do
    "$@"
    total=$(awk -v a="$total" -v b="$seconds" 'BEGIN { printf "%.2f", a + b }')
    restart=0
    ((status != 0)) && [[ -n $restartAfter ]] || break
  done
  seconds=$total
}
curlPut() {
  runSender curl -sS -o /dev/null -w '%{http_code}' -T "$file" -H "Transfer-Encoding: chunked" \
    -H "Expect:" "$url/api/uploads/$id?file_digest=$digest&filename=$(basename "$file")&part_digest=$digest&part_number=1"
  if ((status == 0)) && [[ $(cat "$dir/out.txt") != 201 ]]; then status=1; fi
}
# hoistrPut WORKERS PROGRAM: the record of a run that failed stays for the next.
hoistrPut() {
  runSender "$2" --url "$url" -u "$id" -w "$1" "$file"
  if ((status == 0)) && ! grep -q '^File successfully uploaded and finalized$' "$dir/out.txt"; then
    status=1
  fi
}

if [[ -n $cutAfter ]]; then
  cutCount=${cutWorkers#all}
  cutProgram=$([[ $cutWorkers == all* ]] && echo "$allAtOnce" || echo "$hoistr")
  echo
  echo "cut mode: hoistr -w $cutCount$([[ $cutWorkers == all* ]] && echo ' (every part at once)');" \
    "the link goes down ${cutAfter} s after it starts;"
  echo "  waiting for it up to ${giveUpLimit} s after the cut"
  rm -f "$dir/$id.json"
  start=$EPOCHREALTIME
  (cd "$dir" && exec ip netns exec "$nsClient" nice -n -10 "$cutProgram" --url "$url" -u "$id" -w "$cutCount" "$file") \
    > "$dir/out.txt" 2>&1 &
  senderPid=$!
  sleep "$cutAfter"
  kill -0 "$senderPid" 2> /dev/null || { echo "hoistr ended before the cut" >&2; cat "$dir/out.txt" >&2; exit 1; }
  kill -USR1 "$emulatorPid"
  cutAt=$EPOCHREALTIME
  echo "  cut at $(date '+%H:%M:%S')"
  waited=0
  while kill -0 "$senderPid" 2> /dev/null && ((waited < ${giveUpLimit%.*} * 10)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$senderPid" 2> /dev/null; then
    echo "  hoistr still running ${giveUpLimit} s after the cut: stopped (SIGTERM)"
    kill -TERM "$senderPid"
  fi
  status=0
  wait "$senderPid" || status=$?
  senderPid=""
  end=$EPOCHREALTIME
  echo "  hoistr exit status $status, $(awk -v s="$start" -v c="$cutAt" -v e="$end" \
    'BEGIN { printf "%.1f s after the cut (%.1f s in all)", e - c, e - s }')"
  echo "  link: $(linkCounters)"
  echo "  its last lines:"
  # Bars redraw in place on a terminal; in a file each redraw is a line of its own.
  tr '\r' '\n' < "$dir/out.txt" | grep -v '^[[:space:]]*$' | tail -n 15 | sed 's/^/    | /'

  # The link mended, the next run: it should send only what the record lacks. The
  # bytes that leave the client's namespace show what it sent.
  kill -USR2 "$emulatorPid"
  recorded=$(jq length "$dir/$id.json" 2> /dev/null || echo 0)
  parts=$(((bytes + 52428799) / 52428800))
  txBytes() { ip netns exec "$nsClient" awk '$1 == "tunc:" { print $10 }' /proc/net/dev; }
  txBefore=$(txBytes)
  start=$EPOCHREALTIME
  (cd "$dir" && exec ip netns exec "$nsClient" nice -n -10 "$cutProgram" --url "$url" -u "$id" -w "$cutCount" "$file") \
    > "$dir/out.txt" 2>&1 &
  senderPid=$!
  status=0
  wait "$senderPid" || status=$?
  senderPid=""
  end=$EPOCHREALTIME
  echo "the next run, the link mended: $recorded of $parts parts in the record"
  echo "  hoistr exit status $status after $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f s", e - s }');" \
    "$(awk -v t="$(($(txBytes) - txBefore))" -v p="$((parts - recorded))" \
      'BEGIN { printf "%.1f MiB left the client, for %d parts of at most 50 MiB", t / 1048576, p }')"
  echo "  its last line: $(tr '\r' '\n' < "$dir/out.txt" | grep -v '^[[:space:]]*$' | tail -n 1)"
  exit 0
fi

# Table mode.
read -r -a senders <<< "$senders"
senderLabel() {
  case $1 in
    curl) echo "curl -T" ;;
    w*) echo "hoistr -w ${1#w}" ;;
    all*) echo "hoistr -w ${1#all}, all at once" ;;
  esac
}
declare -A walls
echo
for ((r = 1; r <= runs; r++)); do
  for s in "${senders[@]}"; do
    label=$(senderLabel "$s")
    rm -f "$dir/$id.json"
    startCompeting
    startTrace "$r-$s"
    case $s in
      curl) untilUp curlPut ;;
      w*) untilUp hoistrPut "${s#w}" "$hoistr" ;;
      all*) untilUp hoistrPut "${s#all}" "$allAtOnce" ;;
    esac
    stopTrace
    stopCompeting
    if ((status != 0)); then
      echo "$label failed (status $status, after $tries tries):" >&2
      tail -n 20 "$dir/out.txt" "$dir/err.txt" >&2
      exit 1
    fi
    walls[$s]+="$seconds "
    printf 'round %d  %-26s %8.2f s%s   link: %s\n' "$r" "$label" "$seconds" \
      "$( ((tries > 1)) && echo " ($tries tries)")" "$(linkCounters)"
    traceSummary "$r-$s"
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); print (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2 }'; }
curlWall=$([[ -n ${walls[curl]:-} ]] && median ${walls[curl]} || echo 0)
echo
# Utilisation: the file's bytes per second against the link's payload capacity
# (TCP/IP headers with timestamps taken off each 1500-byte packet).
capacityBytes=$(awk -v r="$rate" 'BEGIN { print r * 1e6 / 8 * 1448 / 1500 }')
echo "| sender | wall s (median of $runs) | MB/s | of the link | speed vs curl |"
echo "|---|---|---|---|---|"
for s in "${senders[@]}"; do
  w=$(median ${walls[$s]})
  label="\`$(senderLabel "$s")\`"
  awk -v l="$label" -v w="$w" -v b="$bytes" -v c="$curlWall" -v cap="$capacityBytes" \
    'BEGIN { u = cap > 0 ? sprintf("%.0f %%", 100 * b / w / cap) : "-"
             v = (c > 0) ? sprintf("%.2f", c / w) : "-"
             printf "| %s | %.1f | %.1f | %s | %s |\n", l, w, b / w / 1e6, u, v }'
  if [[ -n $medians ]]; then echo "$s $w $bytes" >> "$medians"; fi
done
