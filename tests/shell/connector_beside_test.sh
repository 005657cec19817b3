#!/usr/bin/env bash
# A copy of the quelmora program alone in an empty folder, started without a
# display, leaves a working connector beside itself: the program writes
# quelmora-mcp at start-up from the image it carries. The program binds the
# fixed port 8097 on the way, so ctest runs this under the port8097 lock and
# the flock that other work trees share.
set -uo pipefail

bin="${QM_BIN_DIR:?QM_BIN_DIR must name the folder of quelmora}"
work="$(mktemp -d /tmp/qm-beside-XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && tail -n 5 "$f" >&2; done; exit 1; }

mkdir -p "$work/app" "$work/home" "$work/data"
cp "$bin/quelmora" "$work/app/quelmora"
[ -e "$work/app/quelmora-mcp" ] && fail "the folder is not empty"

# Without a display the window cannot be built (the headless build serves
# instead); either way the connector is written before that.
(unset DISPLAY WAYLAND_DISPLAY
 export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/home/.config"
 exec "$work/app/quelmora" >"$work/quelmora.out" 2>"$work/quelmora.err") &
pid=$!
for _ in $(seq 1 300); do
  [ -e "$work/app/quelmora-mcp" ] && break
  sleep 0.1
done
[ -x "$work/app/quelmora-mcp" ] || fail "no executable quelmora-mcp beside the program"

cd "$work/app" || fail "no folder"
out="$(./quelmora-mcp config --vault "$work/v.json")" || fail "the connector did not run"
[ "$(printf '%s\n' "$out" | head -n 1)" = "daily_limit=50" ] || fail "unexpected config output: $out"
out="$(./quelmora-mcp init-test "$work/t.json")" || fail "init-test failed"
[ "$out" = "created test vault with 3 items" ] || fail "unexpected init-test output: $out"
reply="$(printf '{"id":1,"method":"initialize"}\n' | QUELMORA_PASSWORD=demo-pass ./quelmora-mcp --vault "$work/t.json")"
case "$reply" in
  '{"id":1,"jsonrpc":"2.0","result":{'*'"serverInfo":{"name":"quelmora-agent","version":"0.2.0"}}}') ;;
  *) fail "unexpected initialize reply: $reply" ;;
esac
echo "PASS"
