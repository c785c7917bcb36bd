#!/usr/bin/env bash
# Installs what is missing, builds, and runs the client `vantrell` against a development API
# server on loopback, in an application folder of its own (scripts/demo-client.sh): on the
# user's desktop when $DISPLAY is set, else on a private desktop, walked through with real input.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
TARGETS="vantrell vantrell-dev-server" bash scripts/build.sh build
exec bash scripts/demo-client.sh build
