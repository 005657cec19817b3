#!/usr/bin/env bash
# The real quelmora program on a virtual display (Xvfb) with its own session
# bus, driven the way a user drives it: keys through XTest (xdotool), the
# window's close as a window manager sends it, and the tray menu through the
# StatusNotifierItem menu that a desktop's tray host would show.
#
#   desktop_test.sh gui        the GTK/WebKitGTK build
#   desktop_test.sh headless   the build without a window
#
# Environment: QM_BIN_DIR (build/bin), QM_ARTIFACTS (screenshots go to
# $QM_ARTIFACTS/shell). The program's port 8097 is fixed: the test refuses to
# run while anything else holds it, and ctest runs it alone.
set -uo pipefail

mode="${1:-gui}"
bin="${QM_BIN_DIR:?QM_BIN_DIR must name the folder of quelmora}"
art="${QM_ARTIFACTS:-/tmp}/shell"
mkdir -p "$art"
port=8097
password="correct-horse-battery-9"

work="$(mktemp -d /tmp/qm-desktop-XXXXXX)"
pids=()
xvfb_pid=""
bus_pid=""

cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "--- [${SECONDS}s] $*"; }
fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] && { echo "== $(basename "$f")" >&2; grep -v -e dbus-daemon -e dbind-WARNING "$f" | tail -n 20 >&2; }
  done
  exit 1
}
need() { command -v "$1" >/dev/null 2>&1 || fail "$1 is not installed (scripts/bootstrap installs it)"; }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  while ! "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
api() { curl -s --max-time 20 -X POST -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$port$1"; }
json_field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }
# A child that has ended stays a zombie until waited for: that counts as ended.
ended() {
  local s
  s="$(ps -o stat= -p "$1" 2>/dev/null)"
  [ -z "$s" ] || [[ "$s" == Z* ]]
}
alive() { ! ended "$1"; }

# The program's data lives in a fresh folder: never the user's own.
# No accessibility bridge: nothing here reads it, and its bus connection
# would only slow the search for the tray.
export NO_AT_BRIDGE=1
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
       XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
data="$XDG_DATA_HOME/QuelMora"
vault="$data/vault.json"

need curl

# The system browser is the one thing that cannot run here: a stand-in
# xdg-open records the arguments it was given, one per line.
mkdir -p "$work/fakebin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$work/xdg-open.log" >"$work/fakebin/xdg-open"
chmod +x "$work/fakebin/xdg-open"
export PATH="$work/fakebin:$PATH"
[ -x "$bin/quelmora" ] || fail "$bin/quelmora is not built"
if port_answers; then
  fail "port $port is taken by another program; the desktop test needs it free (stop the running QuelMora first)"
fi

start_copy() {  # name -> starts quelmora, output in $work/name.{out,err}; pid in $last_pid
  "$bin/quelmora" >"$work/$1.out" 2>"$work/$1.err" &
  last_pid=$!
  pids+=("$last_pid")
}

# ---------------------------------------------------------------- headless
if [ "$mode" = headless ]; then
  step "headless build: the server alone, with the address for a browser"
  unset DISPLAY WAYLAND_DISPLAY
  start_copy one; one=$last_pid
  wait_for 20 grep -q "open http://127.0.0.1:$port/ in a browser" "$work/one.out" ||
    fail "the headless program did not say where to open the page"
  grep -q "QuelMora GUI: http://127.0.0.1:$port" "$work/one.out" || fail "the server did not start"
  reply="$(api /api/status '{}')"
  [ "$reply" = '{"exists":false}' ] || fail "unexpected /api/status reply: $reply"

  step "a second copy serves nothing and says why"
  start_copy two; two=$last_pid
  wait_for 20 grep -q "не удалось занять порт $port: " "$work/two.err" ||
    fail "the second copy did not report its failed bind"
  grep -q "QuelMora GUI:" "$work/two.out" && fail "the second copy claims to serve"
  alive "$one" && alive "$two" || fail "a copy ended"
  echo "PASS (headless)"
  exit 0
fi

# ---------------------------------------------------------------- desktop
need Xvfb; need xdotool; need import; need compare; need dbus-daemon; need gdbus; need xwininfo; need xprop; need convert
[ -x "$bin/qm_x_close_window" ] || fail "$bin/qm_x_close_window is not built"

step "virtual display and session bus"
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x860x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
bus="$(dbus-daemon --session --fork --print-address=1 --print-pid=1)" || fail "no session bus"
export DBUS_SESSION_BUS_ADDRESS="$(echo "$bus" | sed -n 1p)"
bus_pid="$(echo "$bus" | sed -n 2p)"

visible_window() {  # pid -> id of its mapped top-level window titled QuelMora
  xdotool search --onlyvisible --pid "$1" --name '^QuelMora$' 2>/dev/null | head -n1
}
is_mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
is_unmapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsUnMapped'; }
shot() { import -window "$1" "$art/$2.png" 2>/dev/null || fail "no screenshot of window $1"; }
# Share of pixels that differ between two screenshots, in per cent.
differs_pct() {
  local n
  n=$(compare -metric AE -fuzz 2% "$art/$1.png" "$art/$2.png" null: 2>&1 | cut -d' ' -f1)
  [[ "$n" =~ ^[0-9.e+]+$ ]] || fail "cannot compare $1 with $2: $n"
  echo $(( $(printf '%.0f' "$n") * 100 / (1180 * 780) ))
}
# Waits until a window's picture stops changing (the page has drawn).
settle() {
  local win=$1 name=$2 i n
  shot "$win" "$name"
  for i in $(seq 1 25); do
    sleep 0.4
    cp "$art/$name.png" "$work/prev.png"
    shot "$win" "$name"
    # A blinking caret is the only change a settled page still shows.
    n="$(compare -metric AE -fuzz 2% "$work/prev.png" "$art/$name.png" null: 2>&1 | cut -d' ' -f1)"
    [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -lt 400 ] && return 0
  done
}

# The main button of the unlock screen is the one tall mint block in the
# page's column; the field just
# above it is the password field (open mode) or the repeat field (creating
# mode). Prints that field's centre, window-relative, as "x y".
field_above_button() {
  local win=$1
  import -window "$win" "$work/find.png" 2>/dev/null || return 1
  # Left of the middle: inside the 360-pixel column, clear of the button's
  # label and of the logo.
  local x=$(( 212 + (1180 - 212) / 2 - 140 ))
  convert "$work/find.png" -crop "1x780+$x+0" +repage -depth 8 txt:- 2>/dev/null |
    awk -v x="$x" -F'[,:() ]+' '
      /^[0-9]/ { y=$2; r=$3; g=$4; b=$5;
                 mint = (g > 190 && r < 160 && b > 150 && b < 230);
                 if (mint) { if (!inrun) { start=y; inrun=1 } }
                 else if (inrun) { if (y - start >= 25) { top=start; bottom=y } inrun=0 } }
      END { if (top) print x, top - 30; else exit 1 }'
}

# Types the master password into the unlock screen of a window and opens it.
unlock_in_window() {
  local win=$1 pos
  wait_for 30 field_above_button "$win" || fail "the unlock screen did not appear in window $win"
  pos="$(field_above_button "$win")" || fail "the unlock screen was not found in window $win"
  xdotool mousemove --window "$win" $pos click 1
  xdotool type --delay 20 "$password"
  xdotool key Return
}

# The tray menu as a StatusNotifierItem host sees it: the program's bus name,
# the menu's layout and a click on one item.
tray_menu_path="/org/ayatana/NotificationItem/quelmora_tray/Menu"
tray_layout() {
  gdbus call --session --timeout 3 --dest "$1" --object-path "$tray_menu_path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null
}
# The process may hold several bus connections: the tray is on the one that
# answers for the menu.
bus_names_of() {  # pid -> the unique bus names of its connections
  local name pid
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                  --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o "':[0-9.]*'" | tr -d "'"); do
    pid="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
             --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null | grep -o '[0-9]\+' | tail -n1)"
    [ "$pid" = "$1" ] && echo "$name"
  done
}
tray_name() {
  local name
  for name in $(bus_names_of "$1"); do
    tray_layout "$name" >/dev/null && { echo "$name"; return 0; }
  done
  return 1
}
tray_click() {  # bus name, label
  local id
  id="$(tray_layout "$1" | grep -oP "\(\K[0-9]+(?=, \{[^}]*'label': <'$2'>)" | head -n1)"
  [ -n "$id" ] || fail "the tray menu has no item \"$2\""
  local out
  # "Выход" ends the program before it answers: a missing reply is no failure.
  out="$(gdbus call --session --timeout 10 --dest "$1" --object-path "$tray_menu_path" \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<int32 0>' 0 2>&1)" ||
    [[ "$out" == *NoReply* ]] || fail "clicking \"$2\" in the tray menu failed: $out"
}

step "without a display the window cannot be built: message, log line, exit code 1"
DISPLAY= WAYLAND_DISPLAY= "$bin/quelmora" >"$work/nodisplay.out" 2>"$work/nodisplay.err"
code=$?
[ "$code" = 1 ] || fail "without a display the program ended with code $code, expected 1"
grep -q '^не удалось запустить окно QuelMora: cannot open the display' "$work/nodisplay.err" ||
  fail "without a display the message on standard error is missing"
grep -q '\] error while running GTK/WebKitGTK application: cannot open the display' "$data/quelmora.log" ||
  fail "without a display the log line is missing"
wait_for 10 sh -c "! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" || fail "the port stayed taken after the failed start"

step "first copy: window, server, tray"
start_copy one; one=$last_pid
wait_for 30 grep -q "QuelMora GUI: http://127.0.0.1:$port" "$work/one.out" || fail "the server did not start"
wait_for 30 sh -c "xdotool search --onlyvisible --pid $one --name '^QuelMora\$'" || fail "no window appeared"
win="$(visible_window "$one")"
geometry="$(xwininfo -id "$win" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')"
[ "$geometry" = 1180x780 ] || fail "window is $geometry, expected 1180x780"
hints="$(xprop -id "$win" WM_NORMAL_HINTS)"
echo "$hints" | grep -q 'program specified minimum size: 900 by 620$' ||
  fail "the window's minimum size is not 900x620: $hints"
wait_for 20 test -d "$data/webview/cache/WebKitCache" ||
  fail "the webview keeps its data elsewhere than $data/webview"
grep -q '^screen capture exclusion is not available on Linux desktops (capture protection unchanged)$' \
  "$work/one.err" || fail "capture protection's failure was not reported on standard error"

wait_for 20 tray_name "$one" || fail "the program's tray menu is not on the session bus"
bus_one="$(tray_name "$one")"
layout="$(tray_layout "$bus_one")"
echo "$layout" | grep -q "'label': <'Открыть'>.*'label': <'Заблокировать'>.*'label': <'Выход'>" ||
  fail "tray menu is not Открыть, Заблокировать, Выход in that order: $layout"

step "creating the vault in the window"
wait_for 30 field_above_button "$win" || { shot "$win" 01-no-page; fail "the page did not appear in the window"; }
settle "$win" 01-first-start
pos="$(field_above_button "$win")" || fail "the unlock screen was not found"
xdotool mousemove --window "$win" $pos click 1   # the repeat field
xdotool type --delay 20 "$password"
xdotool key --clearmodifiers shift+Tab           # the password field
xdotool type --delay 20 "$password"
xdotool key Return
wait_for 30 test -s "$vault" || { shot "$win" 01-create-failed; fail "the vault was not created from the window"; }

# One entry, added over the API, for the quick picker to show.
token="$(api /api/unlock "{\"password\":\"$password\"}" | json_field token)"
[ -n "$token" ] || fail "unlock over the API failed"
entry_url="https://example.org/login?a=1&b=2"
api /api/save "{\"token\":\"$token\",\"title\":\"Example mail\",\"login\":\"ann@example.org\",\"password\":\"s3cret\",\"url\":\"$entry_url\"}" |
  grep -q '"ok":true' || fail "saving an entry over the API failed"
settle "$win" 02-unlocked

step "closing the window hides it; the program runs on"
"$bin/qm_x_close_window" "$win" || fail "could not send the close request"
wait_for 10 is_unmapped "$win" || fail "the window did not hide on close"
sleep 1
alive "$one" || fail "the program ended on close"
port_answers || fail "the server stopped on close"

step "Ctrl+Shift+V brings the window back with the quick picker open"
xdotool key --clearmodifiers ctrl+shift+v
wait_for 10 is_mapped "$win" || fail "the shortcut did not show the window"
sleep 1.5
settle "$win" 03-quick-picker
pct="$(differs_pct 02-unlocked 03-quick-picker)"; echo "    $pct% of the window changed"
[ "$pct" -ge 50 ] || fail "the quick picker did not open (only $pct% of the window changed)"
xdotool key Escape
sleep 0.8
settle "$win" 04-picker-closed
pct="$(differs_pct 03-quick-picker 04-picker-closed)"; echo "    $pct% of the window changed"
[ "$pct" -ge 50 ] || fail "Escape did not close the quick picker (only $pct% changed)"

step "capture protection follows the setting while the program runs"
printf '{\n  "capture_protection": false\n}' >"$data/settings.json"
wait_for 15 grep -q '\] capture_protection -> false$' "$data/quelmora.log" ||
  fail "the change of capture_protection was not applied within a few seconds"

step "tray: lock, then open after a close"
tray_click "$bus_one" "Заблокировать"
sleep 1
settle "$win" 05-locked
pct="$(differs_pct 04-picker-closed 05-locked)"; echo "    $pct% of the window changed"
[ "$pct" -ge 4 ] || fail "the tray's lock did not lock the page (only $pct% changed)"
"$bin/qm_x_close_window" "$win"
wait_for 10 is_unmapped "$win" || fail "the window did not hide on the second close"
tray_click "$bus_one" "Открыть"
wait_for 10 is_mapped "$win" || fail "the tray's open did not show the window"

step "a second copy, started minimised: no server of its own, its window on the first copy's server"
printf '{\n  "start_minimized": true,\n  "capture_protection": false\n}' >"$data/settings.json"
"$bin/qm_x_close_window" "$win"
wait_for 10 is_unmapped "$win" || fail "the first window did not hide"
start_copy two; two=$last_pid
wait_for 30 grep -q "^не удалось занять порт $port: " "$work/two.err" ||
  fail "the second copy did not report its failed bind"
grep -q "QuelMora GUI:" "$work/two.out" && fail "the second copy claims to serve"
wait_for 20 tray_name "$two" || fail "the second copy's tray menu is not on the session bus"
bus_two="$(tray_name "$two")"
sleep 1
[ -z "$(visible_window "$two")" ] || fail "the second copy showed its window although start_minimized is set"
tray_click "$bus_two" "Открыть"
wait_for 10 sh -c "xdotool search --onlyvisible --pid $two --name '^QuelMora\$'" ||
  fail "the tray's open did not show the second copy's window"
win2="$(visible_window "$two")"
wait_for 30 field_above_button "$win2" || fail "the second copy's window shows no page"
settle "$win2" 06-second-copy-locked
unlock_in_window "$win2"
sleep 2
settle "$win2" 07-second-copy-unlocked
pct="$(differs_pct 06-second-copy-locked 07-second-copy-unlocked)"; echo "    $pct% of the window changed"
[ "$pct" -ge 4 ] || fail "the second copy's window did not unlock through the first copy's server ($pct% changed)"
alive "$one" && alive "$two" || fail "a copy ended"

step "an entry's \"открыть\" goes to the system browser"
# The first row of the list, then the URL field's "открыть" on the entry's
# screen (positions of the page's layout at the window's 1180x780).
xdotool mousemove --window "$win2" 400 164 click 1
sleep 1.5
settle "$win2" 08-entry
xdotool mousemove --window "$win2" 810 369 click 1
wait_for 10 test -s "$work/xdg-open.log" || fail "the entry's address was not handed to xdg-open"
sleep 0.5
[ "$(cat "$work/xdg-open.log")" = "$entry_url" ] ||
  fail "xdg-open got $(cat "$work/xdg-open.log"), expected exactly $entry_url"
[ "$(xdotool search --pid "$two" --onlyvisible --name . | wc -l)" = 1 ] ||
  fail "the page opened a window of its own"

step "tray: quit ends each copy with exit code 0"
tray_click "$bus_two" "Выход"
wait_for 10 ended "$two" || fail "the second copy did not end on quit"
wait "$two"; code=$?
[ "$code" = 0 ] || fail "the second copy ended with code $code"
tray_click "$bus_one" "Выход"
wait_for 10 ended "$one" || fail "the first copy did not end on quit"
wait "$one"; code=$?
[ "$code" = 0 ] || fail "the first copy ended with code $code"
pids=()

echo "PASS (screenshots in $art)"
