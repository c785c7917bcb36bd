#!/usr/bin/env bash
# Runs the client `vantrell` against the development API server on loopback, in an application
# folder of its own (never the user's settings): scripts/demo-client.sh BUILD_DIR
#   With a display ($DISPLAY) the client docks in that desktop's notification area and waits for
#   its user, who signs in with the e-mail and password printed here; Ctrl+C ends both.
#   Without one (or with VANTRELL_RUN_HEADLESS=1) it brings up a private desktop (Xvfb, openbox,
#   trayer, dunst on a private session bus) and walks through the main job with real input:
#   sign-in, a project chosen from the tray icon's menu, tracking, Stop working, Quit. It writes
#   a picture of each step (VANTRELL_RUN_PICTURES, default BUILD_DIR/run-pictures/<UTC time>)
#   and exits 0 only when the server received the activity record.
set -euo pipefail
build=${1:-build}
server_bin=$build/tests/support/vantrell-dev-server
client_bin=$build/projects/win32-Beta/vantrell
for bin in "$server_bin" "$client_bin"; do
  [ -x "$bin" ] || { echo "run: $bin is missing; build first (scripts/build.sh $build)" >&2; exit 1; }
done
client_bin=$(cd "$(dirname "$client_bin")" && pwd)/vantrell

headless=0
if [ -z "${DISPLAY:-}" ] || [ "${VANTRELL_RUN_HEADLESS:-0}" = 1 ]; then headless=1; fi

umask 077
work=$(mktemp -d)
server_pid="" client_pid="" desktop_pids=()
stop_pid() {  # stop_pid PID: SIGTERM, then SIGKILL after 30 s
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap - INT TERM EXIT
  stop_pid "$client_pid"
  stop_pid "$server_pid"
  local i
  for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do stop_pid "${desktop_pids[i]}"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# random_text ALPHABET LENGTH: characters of ALPHABET (a tr set) from /dev/urandom.
random_text() {
  local text=""
  while [ ${#text} -lt "$2" ]; do
    text+=$(head -c 4096 /dev/urandom | LC_ALL=C tr -dc "$1")
  done
  printf '%s' "${text:0:$2}"
}

# wait_until SECONDS COMMAND...: polls COMMAND until it succeeds; fails after SECONDS.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

email=demo@example.org
client_token=$(random_text 'A-Za-z0-9' 22)
client_secret=$(random_text 'A-Za-z0-9_-' 43)
VANTRELL_DEMO_PASSWORD=$(random_text 'A-Za-z0-9' 16)
export VANTRELL_DEMO_PASSWORD
installation=$work/installation.json
write_installation() {
  cat > "$installation" <<JSON
{
  "client_token": "$client_token",
  "client_secret": "$client_secret",
  "endpoints": {"production": "$1", "localhost": "$1", "localpow": "$1", "staging": "$1"},
  "website": "http://127.0.0.1:9"
}
JSON
}

# The server needs the credentials before its port is known; the client then gets the port.
write_installation "http://127.0.0.1:1/api/v1"
setsid "$server_bin" --installation "$installation" --email "$email" --record \
  > "$work/server.out" 2> "$work/server.err" < /dev/null &
server_pid=$!
listening() { grep -q '^Listening on ' "$work/server.out" || ! kill -0 "$server_pid" 2>/dev/null; }
wait_until 30 listening || true
base=$(sed -n 's/^Listening on //p' "$work/server.out")
if [ -z "$base" ]; then
  echo "run: the development server did not start" >&2
  cat "$work/server.err" >&2
  exit 1
fi
write_installation "$base"

# The client's own home and XDG folders; its application folder is config/Vantrell.
for sub in home config data run; do mkdir -p "$work/$sub"; done
client_env=(HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
            XDG_RUNTIME_DIR="$work/run" VANTRELL_INSTALLATION="$installation")
log=$work/config/Vantrell/logs/vantrell.log
log_has() { [ -f "$log" ] && grep -qF -- "$1" "$log"; }
log_count() {
  local n=0
  [ -f "$log" ] && n=$(grep -cF -- "$1" "$log")
  echo "${n:-0}"
}

# What the server received, one line per request, uploads with what they carried.
report() {
  echo
  echo "What the server received:"
  local line
  while IFS= read -r line; do
    case "$line" in
      *" /api/v1/activities "*)
        echo "  activity record ($(sed 's/^REQUEST \([A-Z]*\) .* status=\([0-9]*\) .*/\1, status \2/' <<<"$line")):"
        grep -o 'activity\[[a-z_]*\]=[^ ]*' <<<"$line" | sed 's/^activity\[\(.*\)\]=/    \1: /' ;;
      *" /api/v1/screens "*)
        echo "  screenshot ($(sed 's/^REQUEST \([A-Z]*\) .* status=\([0-9]*\) .*/\1, status \2/' <<<"$line")):" \
             "$(sed -n 's/.* file=[^,]*,\([^,]*\),[^,]*,\([0-9]*\),.*/\1, \2 bytes/p' <<<"$line")," \
             "$(sed -n 's/.*screen\[width\]=\([0-9]*\) screen\[height\]=\([0-9]*\).*/\1x\2 pixels/p' <<<"$line")" ;;
      REQUEST*) echo "  ${line#REQUEST }" | sed 's/ signature=[a-z]*//; s/ fields=[0-9]*//' ;;
    esac
  done < "$work/server.out"
}
record_received() { grep -q '^REQUEST POST /api/v1/activities status=20[01] ' "$work/server.out"; }

if [ "$headless" = 0 ]; then
  # The user's own desktop and session bus; only the client's folders are private.
  bus=${DBUS_SESSION_BUS_ADDRESS:-}
  if [ -z "$bus" ] && [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then bus=unix:path=$XDG_RUNTIME_DIR/bus; fi
  setsid env "${client_env[@]}" DBUS_SESSION_BUS_ADDRESS="$bus" "$client_bin" \
    > "$work/client.out" 2>&1 < /dev/null &
  client_pid=$!
  echo "Development API server listening on $base"
  echo "Vantrell is starting in your notification area (application folder $work/config/Vantrell)."
  echo "Sign in with"
  echo "    e-mail:   $email"
  echo "    password: $VANTRELL_DEMO_PASSWORD"
  echo "then choose a project from the icon's menu (right click). Quit there, or press Ctrl+C here."
  # Ctrl+C asks the client to quit (a stop signal takes its Quit path) and waits for it.
  trap 'echo; echo "Stopping Vantrell..."; kill -TERM "$client_pid" 2>/dev/null || true' INT TERM
  while kill -0 "$client_pid" 2>/dev/null; do wait "$client_pid" || true; done
  status=0
  wait "$client_pid" || status=$?
  client_pid=""
  trap 'exit 130' INT TERM
  report
  echo
  echo "Vantrell ended with exit code $status."
  exit 0
fi

# ---- No display: a private desktop and a walk through the main job ----
for tool in Xvfb openbox trayer dunst dbus-daemon xdotool xwininfo import; do
  command -v "$tool" >/dev/null || { echo "run: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
pictures=${VANTRELL_RUN_PICTURES:-$build/run-pictures/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$pictures"
pictures=$(cd "$pictures" && pwd)

exec 3> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 < /dev/null 3>&3 &
desktop_pids+=($!)
exec 3>&-
display_known() { [ -s "$work/displayfd" ]; }
wait_until 30 display_known || { echo "run: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=:$(head -n1 "$work/displayfd")
export DISPLAY=$display

dbus-daemon --session --nofork --nopidfile --print-address=4 4> "$work/bus" > /dev/null 2>&1 < /dev/null &
desktop_pids+=($!)
bus_known() { [ -s "$work/bus" ]; }
wait_until 30 bus_known || { echo "run: the session bus did not start" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")

HOME=$work/home openbox > "$work/openbox.log" 2>&1 < /dev/null &
desktop_pids+=($!)
# At the bottom right, as the Windows taskbar's notification area is.
trayer --edge bottom --align right --widthtype request --height 32 --SetDockType false \
  > "$work/trayer.log" 2>&1 < /dev/null &
desktop_pids+=($!)
HOME=$work/home dunst > "$work/dunst.log" 2>&1 < /dev/null &
desktop_pids+=($!)
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
tray_up() { [ -n "$(xdotool search --class trayer 2>/dev/null)" ]; }
wait_until 30 wm_up || { echo "run: openbox did not start" >&2; exit 1; }
wait_until 30 tray_up || { echo "run: trayer did not start" >&2; exit 1; }

step=0
picture() {  # picture NAME: the whole screen as PNG
  step=$((step + 1))
  local file
  file=$(printf '%s/%02d-%s.png' "$pictures" "$step" "$1")
  import -window root "$file" 2>/dev/null || echo "run: no picture for $1" >&2
  echo "  picture: $file"
}
fail() {
  echo "run: $1" >&2
  picture failure || true
  echo "--- the client's log (last lines) ---" >&2
  [ -f "$log" ] && tail -n 30 "$log" >&2
  report
  exit 1
}

# The tray icon: a small mapped window of the program inside the tray manager.
icon_window=""
find_icon() {
  local w geometry
  icon_window=""
  for w in $(xdotool search --onlyvisible --classname '^vantrell$' 2>/dev/null); do
    geometry=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null) || continue
    eval "$geometry"
    if [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ] && [ "$Y" -ge 700 ]; then
      icon_window=$w icon_x=$((X + WIDTH / 2)) icon_y=$((Y + HEIGHT / 2))
      return 0
    fi
  done
  return 1
}
window_titled() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1; }
has_window() { [ -n "$(window_titled "$1")" ]; }
no_window() { [ -z "$(window_titled "$1")" ]; }
# open_menu: right-clicks the docked icon and waits for the toolkit's popup.
open_menu() {
  local shown
  shown=$(log_count "Display popup")
  wait_until 60 find_icon || fail "the icon did not dock in the tray"
  xdotool mousemove "$icon_x" "$icon_y" click 3
  popup_shown() { [ "$(log_count "Display popup")" -gt "$shown" ]; }
  wait_until 30 popup_shown || fail "the icon's menu did not open"
  sleep 0.3  # the popup draws itself after it is mapped; only the picture waits for that
}
# choose LABEL KEYS...: walks the open menu with KEYS, then Return, and waits for the command.
choose() {
  local label=$1 before
  shift
  before=$(log_count "Clicked: $label")
  local key
  for key in "$@"; do xdotool key "$key"; done
  xdotool key Return
  clicked() { [ "$(log_count "Clicked: $label")" -gt "$before" ]; }
  wait_until 30 clicked || fail "choosing \"$label\" in the menu did nothing"
}

echo "Development API server listening on $base"
echo "Private desktop on display $display; pictures go to $pictures"
env "${client_env[@]}" "$client_bin" > "$work/client.out" 2>&1 < /dev/null &
client_pid=$!

echo "1. The client starts and asks for a sign-in."
wait_until 60 has_window "Sign in to Vantrell" || fail "no sign-in window"
wait_until 60 find_icon || fail "the icon did not dock in the tray"
sleep 0.5
picture sign-in-window
sign_in=$(window_titled "Sign in to Vantrell")
# The fields and the button where the sign-in window lays them out.
xdotool mousemove --window "$sign_in" 195 27 click 1
xdotool type --delay 30 "$email"
xdotool mousemove --window "$sign_in" 195 57 click 1
xdotool type --delay 30 "$VANTRELL_DEMO_PASSWORD"
echo "2. E-mail $email and password typed."
picture credentials-typed
xdotool mousemove --window "$sign_in" 320 97 click 1
wait_until 60 no_window "Sign in to Vantrell" || fail "the sign-in window stayed open"
wait_until 60 log_has "Notify: " || fail "the sign-in did not complete"
projects_listed() { grep -q '^REQUEST GET /api/v1/projects status=200' "$work/server.out"; }
wait_until 60 projects_listed || fail "the client did not list the projects"
echo "3. Signed in; the menu opened from the tray icon and the first project chosen."
open_menu
picture menu-with-projects
choose "Vantrell Client" Down
sleep 0.5
picture tracking

echo "4. Tracking: typing for 8 seconds, then moving the mouse for 8 seconds."
for _ in $(seq 8); do xdotool type --delay 80 "vantrell "; sleep 0.3; done
for i in $(seq 8); do
  for j in $(seq 10); do xdotool mousemove $((300 + 40 * j)) $((200 + 20 * i)); sleep 0.08; done
done
picture after-input

echo "5. Stop working, from the menu: the run's activity record and screenshot go out."
open_menu
picture menu-while-tracking
choose "Stop working" Down
wait_until 90 record_received || fail "the server received no activity record"
screenshot_received() { grep -q '^REQUEST POST /api/v1/screens status=20[01] ' "$work/server.out"; }
wait_until 60 screenshot_received || echo "   (no screenshot arrived within 60 s)"
picture stopped

echo "6. Quit, from the menu."
open_menu
choose "Quit" Up
status=0
client_exited() { ! kill -0 "$client_pid" 2>/dev/null; }
wait_until 60 client_exited || fail "the client did not end after Quit"
wait "$client_pid" || status=$?
client_pid=""
picture after-quit
report
echo
echo "Vantrell ended with exit code $status; pictures of each step are in $pictures"
record_received || exit 1
[ "$status" -eq 0 ] || exit 1
