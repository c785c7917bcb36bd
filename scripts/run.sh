#!/usr/bin/env bash
# Installs what is missing, builds everything and runs what the client can do so far:
# a development API server on loopback and a signed sign-in and project listing against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
exec bash scripts/demo.sh build
