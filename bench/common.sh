# What the benchmark scripts share; each sources it.

# For -h and --help: the calling script's header comment, up to its `set -euo` line.
printUsage() {
  sed -n '2,/^set -euo/p' "$1" | sed '$d; s/^# \{0,1\}//'
}

# An option's value must follow it: "OPTION needs a value" and status 2 otherwise.
needValue() {
  (($# >= 2)) || { echo "$1 needs a value (--help for usage)" >&2; exit 2; }
}

# Waits up to 10 s for hoistr-server's "Listening on" line in LOG, then prints the
# URL it listens on at HOST; nothing if it did not start.
listeningUrl() {
  local log=$1 host=$2
  for _ in $(seq 200); do
    grep -q 'Listening on' "$log" && break
    sleep 0.05
  done
  grep -o "http://$host:[0-9]*" "$log" | head -1 || true
}
