#!/usr/bin/env bash
# Throughput and p99 latency of the loopback server with one request per
# connection (Connection: close), 16 connections, measured with wrk:
#   GET /ui.js and POST /api/status against qm-test-server,
#   GET /ui.js against nginx serving the same file (keepalive_timeout 0),
# and the ratio of ours to nginx for the file. Not a test: nothing passes or
# fails here.
#
#   bench/http/run.sh [build-dir]      (default: build; needs bin/qm-test-server)
# Environment: DURATION (default 10s), CONNECTIONS (16), THREADS (4).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-16}"
threads="${THREADS:-4}"

need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q >/dev/null
  $sudo_cmd apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

server="$build/bin/qm-test-server"
[ -x "$server" ] || { echo "missing $server: build the tests first (ninja -C $build qm-test-server)" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}

# Our server, over a vault folder of its own.
qm_port="$(free_port)"
mkdir -p "$work/vault"
"$server" --vault "$work/vault/vault.json" --port "$qm_port" >"$work/qm.out" 2>&1 &
pids+=($!)
wait_port "$qm_port"

# nginx with the same file.
ng_port="$(free_port)"
mkdir -p "$work/www" "$work/nginx"
if [ -f "$root/src/web/ui.js" ]; then
  cp "$root/src/web/ui.js" "$work/www/ui.js"
else
  curl -s "http://127.0.0.1:$qm_port/ui.js" -o "$work/www/ui.js"
fi
# nginx's workers drop root and must still read the file.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/ui.js"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  types { application/javascript js; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$ng_port;
    root $work/www;
    add_header Cache-Control no-store;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$ng_port"

# Prints "req/s p99" for one wrk run.
measure() {
  local out
  out="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@")"
  echo "$out" >>"$work/wrk.log"
  local rps p99 errors
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  errors="$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr -s ' ' | paste -sd';' - || true)"
  echo "$rps $p99 ${errors:-no errors}"
}

printf '%-34s %12s %10s  %s\n' "case" "req/s" "p99" "errors"
read -r ours_rps ours_p99 ours_err < <(measure -H "Connection: close" "http://127.0.0.1:$qm_port/ui.js")
printf '%-34s %12s %10s  %s\n' "quelmora GET /ui.js" "$ours_rps" "$ours_p99" "$ours_err"
read -r ng_rps ng_p99 ng_err < <(measure -H "Connection: close" "http://127.0.0.1:$ng_port/ui.js")
printf '%-34s %12s %10s  %s\n' "nginx GET /ui.js (keepalive 0)" "$ng_rps" "$ng_p99" "$ng_err"
read -r api_rps api_p99 api_err < <(measure -s "$here/post.lua" "http://127.0.0.1:$qm_port/api/status")
printf '%-34s %12s %10s  %s\n' "quelmora POST /api/status" "$api_rps" "$api_p99" "$api_err"
python3 -c "import sys; print('ratio quelmora/nginx for GET /ui.js: %.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$ours_rps" "$ng_rps"
echo "reply of /api/status: $(curl -s -X POST -d '{}' "http://127.0.0.1:$qm_port/api/status")"
