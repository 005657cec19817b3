#!/usr/bin/env bash
# The window never loads its page from a port that another account holds:
# with 127.0.0.1:8097 held by a listener of the account "nobody" (started
# through runuser, so this needs root; skipped otherwise), the quelmora
# program logs, says "порт 8097 занят программой другого пользователя" on
# standard error and ends with exit code 1 before any window is built, and
# the listener gets no byte. The port is fixed, so ctest runs this under the
# port8097 lock and the flock that other work trees share.
set -uo pipefail

bin="${QM_BIN_DIR:?QM_BIN_DIR must name the folder of quelmora}"
port=8097
message="порт $port занят программой другого пользователя"

if [ "$(id -u)" != 0 ]; then echo "starting a program as another account needs root"; exit 77; fi
command -v runuser >/dev/null 2>&1 || { echo "runuser is not installed"; exit 77; }

work="$(mktemp -d /tmp/qm-other-port-XXXXXX)"
listener=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$listener" ] && wait "$listener" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err "$work"/data/QuelMora/quelmora.log; do
    [ -f "$f" ] && { echo "== $(basename "$f")" >&2; tail -n 10 "$f" >&2; }
  done
  exit 1
}

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  fail "port $port is taken by another program; this test needs it free"
fi

# The listener runs from a folder that the other account can read; it holds
# the port until its standard input (a FIFO kept open on fd 3) ends.
chmod 755 "$work"
cp "$bin/qm-listen" "$work/qm-listen" || fail "qm-listen is not built"
chmod 755 "$work/qm-listen"
mkfifo "$work/in"
runuser -u nobody -- "$work/qm-listen" 127.0.0.1 "$port" <"$work/in" >"$work/listen.out" 2>"$work/listen.err" &
listener=$!
exec 3>"$work/in"
for _ in $(seq 1 200); do
  grep -q "^port $port$" "$work/listen.out" 2>/dev/null && break
  sleep 0.05
done
grep -q "^port $port$" "$work/listen.out" || fail "the other account's listener did not start"

mkdir -p "$work/home" "$work/data" "$work/config"
(unset DISPLAY WAYLAND_DISPLAY
 export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
 exec timeout 60 "$bin/quelmora" >"$work/quelmora.out" 2>"$work/quelmora.err")
code=$?
[ "$code" = 1 ] || fail "exit code $code, not 1"
grep -qxF "$message" "$work/quelmora.err" || fail "standard error does not say: $message"
grep -q "не удалось запустить окно" "$work/quelmora.err" && fail "it went on to build the window"
grep -qF "окно не открыто: $message" "$work/data/QuelMora/quelmora.log" || fail "the log does not say why"

exec 3>&-
wait "$listener"; listener=""
read -r _ connections _ bytes < <(tail -n 1 "$work/listen.out")
[ "$bytes" = 0 ] || fail "the other account's listener received $bytes bytes"
[ "${connections:-0}" -ge 1 ] || fail "the program never reached the port"
echo "PASS"
