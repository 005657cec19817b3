#!/usr/bin/env bash
# The Windows build's server under Wine answers curl from Linux on 127.0.0.1,
# and a vault that either build creates opens in the other: the Windows
# server writes one that the Linux server unlocks, and the other way round.
# Usage: server_curl_test.sh WINDOWS_BIN_DIR (QM_LINUX_BIN_DIR names the Linux
# build's programs). Exit 77: skipped, with the reason on standard output.
set -euo pipefail
win_bin="$1"
linux_bin="${QM_LINUX_BIN_DIR:-}"
wine=/usr/lib/wine/wine64
if [ -z "$linux_bin" ] || [ ! -x "$linux_bin/qm-test-server" ]; then
  echo "skipped: the Linux build's qm-test-server is needed (QM_LINUX_BIN_DIR=$linux_bin)"
  exit 77
fi

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# start SIDE VAULT PORT: the real server of that build on a free port.
start() {
  local side="$1" vault="$2" port="$3"
  mkdir -p "$(dirname "$vault")"
  if [ "$side" = windows ]; then
    "$wine" "$win_bin/qm-test-server.exe" --vault "Z:$vault" --port "$port" >"$work/$side-$port.log" 2>&1 &
  else
    "$linux_bin/qm-test-server" --vault "$vault" --port "$port" >"$work/$side-$port.log" 2>&1 &
  fi
  pids+=("$!")
  for _ in $(seq 300); do
    if curl -s -o /dev/null -X POST -d '{}' "http://127.0.0.1:$port/api/status"; then return 0; fi
    sleep 0.1
  done
  echo "the $side server did not answer on port $port:"; cat "$work/$side-$port.log"
  return 1
}

stop_last() {
  local p="${pids[-1]}"
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  unset 'pids[-1]'
}

# post PORT PATH: the JSON body comes on standard input, so that no password
# shows on a command line.
post() { curl -sS -X POST --data-binary @- "http://127.0.0.1:$1$2"; }

expect() {
  local what="$1" got="$2" want="$3"
  case "$got" in
    *"$want"*) echo "ok: $what" ;;
    *) echo "FAILED: $what: wanted $want in: $got"; exit 1 ;;
  esac
}

password='{"password":"correct horse battery staple"}'

# The page and the API of the Windows build, fetched from Linux.
port="$(free_port)"
start windows "$work/win/QuelMora/vault.json" "$port"
page="$(curl -sS -D "$work/head" "http://127.0.0.1:$port/")"
expect "GET / is the page" "$(head -n1 "$work/head")" "HTTP/1.1 200 OK"
expect "GET / is HTML" "$page" "<html"
expect "POST /api/status before a vault exists" "$(echo '{}' | post "$port" /api/status)" '{"exists":false}'
expect "the Windows build creates a vault" "$(echo "$password" | post "$port" /api/create)" '"token":"'
expect "POST /api/status after" "$(echo '{}' | post "$port" /api/status)" '{"exists":true}'
stop_last

# That vault opens on Linux.
port="$(free_port)"
start linux "$work/win/QuelMora/vault.json" "$port"
expect "Linux unlocks the Windows vault" "$(echo "$password" | post "$port" /api/unlock)" '"token":"'
stop_last

# And a Linux vault opens on Windows.
port="$(free_port)"
start linux "$work/linux/QuelMora/vault.json" "$port"
expect "the Linux build creates a vault" "$(echo "$password" | post "$port" /api/create)" '"token":"'
stop_last
port="$(free_port)"
start windows "$work/linux/QuelMora/vault.json" "$port"
expect "Windows unlocks the Linux vault" "$(echo "$password" | post "$port" /api/unlock)" '"token":"'
expect "a wrong password is refused" "$(echo '{"password":"wrong"}' | post "$port" /api/unlock)" '"error":'
stop_last
