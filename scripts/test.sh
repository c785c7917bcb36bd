#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: scripts/test.sh [ctest arguments]
# The tests start the X servers, session bus and HTTP servers they need themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
cd build
ctest --output-on-failure -j"$(nproc)" "$@"
