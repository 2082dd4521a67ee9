# The wine set-up of the project's scripts, sourced by them: the prefix is the
# repo's own (build/wineprefix), no wine debug messages on stderr, $wine starts the
# 64-bit loader (wine64.sh: without address randomisation, which it says why) and
# $server names its server.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX="$repo/build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko: ours are console programs, and wine would otherwise try to fetch
# them when it sets a prefix up.
export WINEDLLOVERRIDES="mscoree=;mshtml="

wine=$repo/scripts/windows/wine64.sh
server=/usr/lib/wine/wineserver64
[[ -x $server ]] || server=$(command -v wineserver64 || command -v wineserver)

# The prefix says Windows 10: the version hoistr is built for (_WIN32_WINNT 0x0A00),
# so that whatever asks the system's version (wine's own libraries among them) sees
# what a user's Windows says. (libcurl's Schannel code offers ALPN from Windows 8.1
# on, and under wine from wine 6 on, whatever the prefix says.) Read from the
# prefix's registry file, so that a prefix that says so already costs no wine start;
# set with wine's reg, then written out.
wine_windows10() {
  if ! awk '/^\[/ { in_wine = ($0 ~ /^\[Software\\\\Wine\]/) }
            in_wine && /^"Version"="win10"/ { found = 1 }
            END { exit !found }' "$WINEPREFIX/user.reg" 2>/dev/null; then
    "$wine" reg add 'HKCU\Software\Wine' /v Version /d win10 /f </dev/null >/dev/null 2>&1
    "$server" -w
  fi
}

# One wine session for a whole run of programs, so that no program of the run starts
# while a wine server comes up or goes down on its own (wine-run.sh's lasts a minute
# after its last program, a plain wine's a few seconds): a server of no time limit,
# wine's own services started in it (without pipes of ours: they keep the first
# program's output open until the session ends), and the session ended when the run
# is done. Whatever server the prefix had is ended first.
wine_session_start() {
  "$server" -k 2>/dev/null || true
  "$server" -w 2>/dev/null || true
  "$server" -p </dev/null >/dev/null 2>&1
  "$wine" wineboot </dev/null >/dev/null 2>&1
}
wine_session_end() {
  "$server" -k 2>/dev/null || true
  "$server" -w 2>/dev/null || true
}
