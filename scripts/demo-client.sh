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
source "$(dirname "$0")/demo-lib.sh"
client_bin=$build/projects/win32-Beta/vantrell
[ -x "$client_bin" ] || { echo "run: $client_bin is missing; build first (scripts/build.sh $build)" >&2; exit 1; }
client_bin=$(cd "$(dirname "$client_bin")" && pwd)/vantrell

headless=0
if [ -z "${DISPLAY:-}" ] || [ "${VANTRELL_RUN_HEADLESS:-0}" = 1 ]; then
  headless=1
elif ! xprop -root >/dev/null 2>&1; then
  echo "run: the display $DISPLAY does not answer; using a private desktop instead" >&2
  headless=1
fi

umask 077
work=$(mktemp -d)
trap 'trap - INT TERM EXIT; demo_cleanup' EXIT
trap 'exit 130' INT TERM

step=0
pictures=""
picture() {  # picture NAME: the whole screen as PNG
  [ -n "$pictures" ] || return 0
  step=$((step + 1))
  local file
  file=$(printf '%s/%02d-%s.png' "$pictures" "$step" "$1")
  import -window root "$file" 2>/dev/null || echo "run: no picture for $1" >&2
  echo "  picture: $file"
}
fail() {
  echo "run: $1" >&2
  picture failure || true
  if [ -f "${log:-}" ]; then
    echo "--- the client's log (last lines) ---" >&2
    tail -n 30 "$log" >&2
  fi
  [ -f "$work/server.out" ] && report
  exit 1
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

start_server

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
command -v import >/dev/null || fail "import (ImageMagick) is missing (scripts/install-deps.sh)"
pictures=${VANTRELL_RUN_PICTURES:-$build/run-pictures/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$pictures"
pictures=$(cd "$pictures" && pwd)
start_private_desktop

echo "Development API server listening on $base"
echo "Private desktop on display $DISPLAY; pictures go to $pictures"
env "${client_env[@]}" "$client_bin" > "$work/client.out" 2>&1 < /dev/null &
client_pid=$!

echo "1. The client starts and asks for a sign-in."
wait_until 60 has_window "Sign in to Vantrell" || fail "no sign-in window"
wait_until 60 find_icon || fail "the icon did not dock in the tray"
sleep 0.5
picture sign-in-window
typed() {
  echo "2. E-mail $email and password typed."
  picture credentials-typed
}
type_sign_in typed
echo "3. Signed in; the menu opened from the tray icon and the first project chosen."
open_menu
picture menu-with-projects
choose "Vantrell Client" Down
sleep 0.5
picture tracking

echo "4. Tracking: typing for 8 seconds, then moving the mouse for 8 seconds."
for _ in $(seq 8); do xdotool type --delay 80 "vantrell "; sleep 0.3; done
for i in $(seq 8); do
  # Relative moves come through the XTEST device, as a mouse's do (an absolute move is a warp).
  for _ in $(seq 10); do xdotool mousemove_relative -- $((i % 2 ? -40 : 40)) 2; sleep 0.08; done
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
