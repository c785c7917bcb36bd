# Shared by scripts/demo-client.sh and bench/process-bench.sh (sourced, not run): the
# development API server with a generated installation file, the client's private folders,
# a private desktop (Xvfb, openbox, trayer, dunst on a private session bus) and the user's
# steps there through xdotool. Callers set `work` (a private temporary folder) and `build`,
# and define `fail MESSAGE`. Every process started here is stopped by demo_cleanup.

server_pid="" client_pid="" desktop_pids=()

stop_pid() {  # stop_pid PID: SIGTERM, then SIGKILL after 30 s
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

demo_cleanup() {
  stop_pid "$client_pid"
  stop_pid "$server_pid"
  local i
  for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do stop_pid "${desktop_pids[i]}"; done
  rm -rf "$work"
}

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

# start_server: the development server on 127.0.0.1 with fresh credentials and password;
# sets email, base, installation and client_env (the client's private folders under $work).
start_server() {
  local server_bin=$build/tests/support/vantrell-dev-server
  [ -x "$server_bin" ] || fail "$server_bin is missing; build first (scripts/build.sh $build)"
  email=demo@example.org
  client_token=$(random_text 'A-Za-z0-9' 22)
  client_secret=$(random_text 'A-Za-z0-9_-' 43)
  VANTRELL_DEMO_PASSWORD=$(random_text 'A-Za-z0-9' 16)
  export VANTRELL_DEMO_PASSWORD
  installation=$work/installation.json
  # The server needs the credentials before its port is known; the client then gets the port.
  write_installation "http://127.0.0.1:1/api/v1"
  setsid "$server_bin" --installation "$installation" --email "$email" --record \
    > "$work/server.out" 2> "$work/server.err" < /dev/null &
  server_pid=$!
  listening() { grep -q '^Listening on ' "$work/server.out" || ! kill -0 "$server_pid" 2>/dev/null; }
  wait_until 30 listening || true
  base=$(sed -n 's/^Listening on //p' "$work/server.out")
  [ -n "$base" ] || fail "the development server did not start: $(cat "$work/server.err")"
  write_installation "$base"

  # The client's own home and XDG folders; its application folder is config/Vantrell.
  for sub in home config data run; do mkdir -p "$work/$sub"; done
  client_env=(HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
              XDG_RUNTIME_DIR="$work/run" VANTRELL_INSTALLATION="$installation")
  log=$work/config/Vantrell/logs/vantrell.log
}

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

log_has() { [ -f "$log" ] && grep -qF -- "$1" "$log"; }
log_count() {
  local n=0
  [ -f "$log" ] && n=$(grep -cF -- "$1" "$log")
  echo "${n:-0}"
}
server_received() { grep -q "^REQUEST $1 status=$2 " "$work/server.out"; }

# start_private_desktop: exports DISPLAY and DBUS_SESSION_BUS_ADDRESS of a desktop of our own.
start_private_desktop() {
  local tool
  for tool in Xvfb openbox trayer dunst dbus-daemon xdotool xprop xwininfo import; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh)"
  done
  exec 3> "$work/displayfd"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 < /dev/null &
  desktop_pids+=($!)
  exec 3>&-
  display_known() { [ -s "$work/displayfd" ]; }
  wait_until 30 display_known || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  xvfb_pid=${desktop_pids[0]}
  export DISPLAY=:$(head -n1 "$work/displayfd")

  dbus-daemon --session --nofork --nopidfile --print-address=4 4> "$work/bus" > /dev/null 2>&1 < /dev/null &
  desktop_pids+=($!)
  bus_known() { [ -s "$work/bus" ]; }
  wait_until 30 bus_known || fail "the session bus did not start"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
  export DBUS_SESSION_BUS_ADDRESS

  xsetroot -solid '#3a6ea5' 2>/dev/null || true  # a desktop colour, so pictures show the windows' edges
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
  wait_until 30 wm_up || fail "openbox did not start"
  wait_until 30 tray_up || fail "trayer did not start"
}

# find_icon: the tray icon, a small mapped window of the program low on the screen; sets
# icon_window, icon_x and icon_y (its centre).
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

# type_sign_in [BEFORE_SUBMIT]: types the e-mail and password into the sign-in window, runs
# BEFORE_SUBMIT (e.g. a picture), clicks "Sign in" and waits for the project list.
type_sign_in() {
  wait_until 60 has_window "Sign in to Vantrell" || fail "no sign-in window"
  local sign_in
  sign_in=$(window_titled "Sign in to Vantrell")
  # The fields and the button where the sign-in window lays them out.
  xdotool mousemove --window "$sign_in" 195 27 click 1
  xdotool type --delay 30 "$email"
  xdotool mousemove --window "$sign_in" 195 57 click 1
  xdotool type --delay 30 "$VANTRELL_DEMO_PASSWORD"
  [ -z "${1:-}" ] || "$1"
  xdotool mousemove --window "$sign_in" 320 97 click 1
  wait_until 60 no_window "Sign in to Vantrell" || fail "the sign-in window stayed open"
  projects_listed() { log_has "Project: 1 - Vantrell Client"; }
  wait_until 60 projects_listed || fail "the client did not list the projects"
}

# popups: the toolkit's open menus, one window a line, lowest first (a submenu after the menu
# it opens from): mapped override-redirect windows on the root, at least 20 px each way, with
# no name (the tray's tooltip and dunst's bubbles have one).
popups() {
  local id info
  for id in $(xdotool search --maxdepth 1 --onlyvisible --name '^$' 2>/dev/null); do
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    [[ $info == *"Override Redirect State: yes"* && $info == *"Map State: IsViewable"* ]] || continue
    [[ $info =~ Width:\ ([0-9]+).*Height:\ ([0-9]+) ]] || continue
    [ "${BASH_REMATCH[1]}" -ge 20 ] && [ "${BASH_REMATCH[2]}" -ge 20 ] && echo "$id"
  done
}

# menu_look: the open menus as they look now, one word a popup, lowest first:
# ID:SIGNATURE:DARKEST, the signature of its pixels and the darkest of their values (0-65535).
menu_look() {
  local id look
  for id in $(popups); do
    look=$(import -silent -window "$id" -format '%#:%[min]' info: 2>/dev/null) || look=""
    echo "$id:${look:-gone:65535}"
  done
}

# menu_drawn LOOK: every popup of LOOK shows its black labels.
menu_drawn() {
  local popup
  for popup in $1; do
    awk -v darkest="${popup##*:}" 'BEGIN { exit !(darkest < 16384) }' || return 1
  done
}

# menu_holds_still: polled by wait_until; true once the open menu is drawn and looks the same
# in two readings one after the other (the toolkit has handled what reached it and drawn it).
# Keeps the last reading in menu_seen; clear that before a new wait. menu_settled is 1 while
# menu_seen is such a reading of the menu still open.
menu_seen="" menu_settled=0
menu_holds_still() {
  local before=$menu_seen
  menu_seen=$(menu_look)
  [ -n "$menu_seen" ] && [ "$menu_seen" = "$before" ] && menu_drawn "$menu_seen" && menu_settled=1
}

# open_menu: right-clicks the docked icon and waits for the toolkit's popup, drawn.
open_menu() {
  local shown
  shown=$(log_count "Display popup")
  wait_until 60 find_icon || fail "the icon did not dock in the tray"
  xdotool mousemove "$icon_x" "$icon_y" click 3
  popup_shown() { [ "$(log_count "Display popup")" -gt "$shown" ]; }
  wait_until 30 popup_shown || fail "the icon's menu did not open"
  menu_seen="" menu_settled=0
  wait_until 30 menu_holds_still || fail "the icon's menu was not drawn"
}

# press_in_menu KEY: presses KEY in the open menu once it is drawn and holds still, then waits
# until the key shows: another row highlighted, a submenu opened or entered, the menu closed.
# The toolkit reads keys that arrive together in one go, before its menu loop opens the
# submenu of a highlighted row, so a key that needs the submenu must wait for it, as a user's
# eyes do.
press_in_menu() {
  if [ "$menu_settled" != 1 ]; then
    menu_seen=""
    wait_until 30 menu_holds_still || return 1
  fi
  local pressed=$menu_seen
  menu_settled=0
  xdotool key "$1"
  key_shown() {
    local before=$menu_seen
    menu_seen=$(menu_look)
    [ "$menu_seen" != "$pressed" ] || return 1
    [ -z "$menu_seen" ] && return 0
    [ "$menu_seen" = "$before" ] && menu_drawn "$menu_seen" && menu_settled=1
  }
  wait_until 30 key_shown
}

# choose LABEL KEYS...: walks the open menu with KEYS, each once the one before shows, then
# Return, and waits for the command.
choose() {
  local label=$1 before key
  shift
  before=$(log_count "Clicked: $label")
  for key in "$@" Return; do
    press_in_menu "$key" || fail "the menu did not take the key $key on the way to \"$label\""
  done
  clicked() { [ "$(log_count "Clicked: $label")" -gt "$before" ]; }
  wait_until 30 clicked || fail "choosing \"$label\" in the menu did nothing"
}
