#!/usr/bin/env bash
# Renders the README's pictures into docs/screenshots/: each renderer starts its own private
# desktop (Xvfb with openbox; the running program's also with trayer and dunst), shows the real
# windows and saves them with ImageMagick's import.
#   scripts/screenshots.sh [BUILD_DIR]
# A renderer is a program that writes NAME.png files into $VANTRELL_SCREENSHOT_DIR; add more
# to the list below.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
renderers=(
  vantrell_program_screenshots  # the running program (tests/desktop/ProgramScreenshots.cpp)
  vantrell_ui_screenshots   # the idle question and the timer widget (tests/ui/Screenshots.cpp)
)
out="$PWD/docs/screenshots"
mkdir -p "$out"
cmake -S . -B "$dir" >/dev/null
targets=()
for r in "${renderers[@]}"; do targets+=(--target "$r"); done
cmake --build "$dir" -j4 "${targets[@]}" >/dev/null
for renderer in "${renderers[@]}"; do
  binary=$(find "$dir" -type f -name "$renderer" -perm -u+x | head -n 1)
  [ -n "$binary" ] || { echo "no $renderer in $dir" >&2; exit 1; }
  VANTRELL_SCREENSHOT_DIR="$out" "$binary" >/dev/null
done
ls -1 "$out"
