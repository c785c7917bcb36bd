#!/usr/bin/env bash
# Shows what the client can do so far: scripts/demo.sh BUILD_DIR
# Starts the development API server on 127.0.0.1 with freshly generated client credentials,
# signs in with a signed POST /auth, lists the projects and the user, and stops the server.
set -euo pipefail
build=${1:-build}
server_bin=$build/tests/support/vantrell-dev-server
client_bin=$build/tools/vantrell-demo-client
for bin in "$server_bin" "$client_bin"; do
  [ -x "$bin" ] || { echo "demo: $bin is missing; build first (scripts/build.sh $build)" >&2; exit 1; }
done

umask 077
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# random_text ALPHABET LENGTH: characters of ALPHABET (a tr set) from /dev/urandom.
random_text() {
  local text=""
  while [ ${#text} -lt "$2" ]; do
    text+=$(head -c 4096 /dev/urandom | LC_ALL=C tr -dc "$1")
  done
  printf '%s' "${text:0:$2}"
}

client_token=$(random_text 'A-Za-z0-9' 22)
client_secret=$(random_text 'A-Za-z0-9_-' 43)
VANTRELL_DEMO_PASSWORD=$(random_text 'A-Za-z0-9' 24)
export VANTRELL_DEMO_PASSWORD
export VANTRELL_INSTALLATION=$work/installation.json

write_installation() {
  cat > "$VANTRELL_INSTALLATION" <<JSON
{
  "client_token": "$client_token",
  "client_secret": "$client_secret",
  "endpoints": {
    "production": "$1",
    "localhost": "$1",
    "localpow": "$1",
    "staging": "$1"
  },
  "website": "http://127.0.0.1"
}
JSON
}

# The server needs the credentials before its port is known; the client then gets the port.
write_installation "http://127.0.0.1:1/api/v1"
"$server_bin" --record > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
base=""
for _ in $(seq 100); do
  base=$(sed -n 's/^Listening on //p' "$work/server.out")
  [ -n "$base" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$base" ]; then
  echo "demo: the development server did not start" >&2
  cat "$work/server.err" >&2
  exit 1
fi
write_installation "$base"
echo "Development API server listening on $base"
echo

status=0
"$client_bin" || status=$?
echo
echo "What the server received:"
grep '^REQUEST ' "$work/server.out" || true
if [ "$status" -ne 0 ]; then
  echo "demo: the demonstration client failed" >&2
  exit "$status"
fi
echo
echo "Demonstration finished."
