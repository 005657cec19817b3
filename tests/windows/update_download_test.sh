#!/usr/bin/env bash
# The Windows build's update download under Wine, the whole road: the
# Windows server's /api/update-download starts curl.exe from System32, whose
# Schannel fetches the file over HTTPS from a throwaway server on loopback
# (openssl s_server with a certificate made here), and the file is kept only
# when its SHA-256 matches.
# Wine's Schannel does not check the server's certificate (any certificate
# passes), so the trust of the update server is checked by the Linux build's
# download tests only; here the case of an untrusted server cannot be shown.
# Usage: update_download_test.sh WINDOWS_BIN_DIR. Runs with the WINEPREFIX
# that scripts/test-windows prepared (curl.exe in its System32). Exit 77:
# skipped, with the reason on standard output.
set -euo pipefail
win_bin="$1"
wine=/usr/lib/wine/wine64
if ! command -v openssl >/dev/null; then
  echo "skipped: the openssl program is needed for the HTTPS server"
  exit 77
fi
if [ ! -f "${WINEPREFIX:-$HOME/.wine}/drive_c/windows/system32/curl.exe" ]; then
  echo "FAILED: no curl.exe in the Wine prefix's System32 (scripts/test-windows puts it there)"
  exit 1
fi

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
sha_of() { sha256sum "$1" | cut -d' ' -f1 | tr a-f A-F; }
post() { curl -sS -X POST --data-binary @- "http://127.0.0.1:$1$2"; }
expect_eq() {
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAILED: $1: wanted $3, got $2"; exit 1; fi
}

# The HTTPS server: each file it serves is a whole HTTP reply (s_server -HTTP).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
mkdir -p "$work/www" "$work/update" "$work/vault"
head -c 300000 /dev/urandom >"$work/installer"
size="$(stat -c %s "$work/installer")"
# reply NAME: the installer's bytes. (s_server keeps a connection open after
# its reply, so every reply says how long it is.)
reply() {
  { printf 'HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %s\r\n' "$size"
    printf 'Connection: close\r\n\r\n'
    cat "$work/installer"; } >"$work/www/$1"
}
reply QuelMoraSetup.exe
reply other.exe
https_port="$(free_port)"
(cd "$work/www" && exec openssl s_server -accept "127.0.0.1:$https_port" -cert "$work/cert.pem" \
  -key "$work/key.pem" -HTTP -quiet) >"$work/https.log" 2>&1 &
pids+=("$!")
# A redirect to plain http, which the download must not follow.
printf 'HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:%s/other.exe\r\nContent-Length: 0\r\n\r\n' \
  "$https_port" >"$work/www/moved.exe"

# The Windows server, trusting that server's address for updates.
port="$(free_port)"
"$wine" "$win_bin/qm-test-server.exe" --vault "Z:$work/vault/vault.json" --port "$port" \
  --update-prefix "https://127.0.0.1:$https_port/" --update-dir "Z:$work/update" >"$work/server.log" 2>&1 &
pids+=("$!")
for _ in $(seq 300); do
  curl -s -o /dev/null -X POST -d '{}' "http://127.0.0.1:$port/api/status" && break
  sleep 0.1
done

sha="$(sha_of "$work/installer")"
lower_sha="$(echo "$sha" | tr A-F a-f)"
download() { echo "{\"url\":\"https://127.0.0.1:$https_port/$1\",\"sha256\":\"$2\"}" | post "$port" /api/update-download; }
# The reply as JSON writes it: the path is the Windows form of the update folder.
want="$(python3 -c 'import json, sys; print(json.dumps({"ok": True, "path": "Z:" + sys.argv[1].replace("/", "\\") + "\\quelmora-update-QuelMoraSetup.exe", "sha256": sys.argv[2], "size": int(sys.argv[3])}, separators=(",", ":")))' "$work/update" "$sha" "$size")"
expect_eq "a matching download is kept and reported (the sha given in lower case)" \
  "$(download QuelMoraSetup.exe "$lower_sha")" "$want"
cmp "$work/installer" "$work/update/quelmora-update-QuelMoraSetup.exe"
echo "ok: the kept file holds every byte"

expect_eq "a file of another checksum is refused" "$(download other.exe "$(printf '0%.0s' $(seq 64))")" \
  '{"error":"sha256 не совпадает — файл отклонён"}'
got="$(download moved.exe "$sha")"
case "$got" in
  '{"error":"curl: curl: (1) '*) echo "ok: a redirect to plain http is curl's error" ;;
  *) echo "FAILED: a redirect to plain http: $got"; exit 1 ;;
esac
expect_eq "nothing but the good download is left" "$(ls -A "$work/update")" "quelmora-update-QuelMoraSetup.exe"
