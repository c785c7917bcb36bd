#!/usr/bin/env bash
# Renders the README's pictures into docs/screenshots/ from the running program: the renderer
# starts the program on a private desktop (Xvfb, openbox, trayer, dunst) for each picture,
# walks it there with real input and saves its windows with ImageMagick's import.
#   scripts/screenshots.sh [BUILD_DIR]
# Everything is rendered twice and kept only when both renders agree pixel for pixel and
# every picture the README shows is among them; docs/screenshots/ then holds exactly the
# rendered pictures. Pictures whose renders differ are left in BUILD_DIR/screenshot-differences/. A renderer is a program that writes NAME.png files into
# $VANTRELL_SCREENSHOT_DIR; add more to the list below.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
renderers=(
  vantrell_program_screenshots  # the running program (tests/desktop/ProgramScreenshots.cpp)
)
out="$PWD/docs/screenshots"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$dir" >/dev/null
targets=()
for r in "${renderers[@]}"; do targets+=(--target "$r"); done
cmake --build "$dir" -j4 "${targets[@]}" >/dev/null

render() {  # render FOLDER: every renderer's pictures into FOLDER
  mkdir -p "$1"
  local renderer binary
  for renderer in "${renderers[@]}"; do
    binary=$(find "$dir" -type f -name "$renderer" -perm -u+x | head -n 1)
    [ -n "$binary" ] || { echo "no $renderer in $dir" >&2; exit 1; }
    VANTRELL_SCREENSHOT_DIR="$1" "$binary" >"$work/$renderer.out" 2>&1 ||
      { cat "$work/$renderer.out" >&2; echo "$renderer failed" >&2; exit 1; }
  done
}
render "$work/first"
render "$work/second"

status=0
for picture in "$work"/first/*.png; do
  name=$(basename "$picture")
  if [ ! -f "$work/second/$name" ]; then
    echo "$name: rendered only once" >&2
    status=1
  elif ! differing=$(compare -metric AE "$picture" "$work/second/$name" null: 2>&1) ||
       [ "$differing" != 0 ]; then
    mkdir -p "$dir/screenshot-differences"
    cp "$picture" "$dir/screenshot-differences/first-$name"
    cp "$work/second/$name" "$dir/screenshot-differences/second-$name"
    echo "$name: the two renders differ in ${differing} pixels (both in $dir/screenshot-differences/)" >&2
    status=1
  fi
done
for shown in $(grep -o 'docs/screenshots/[A-Za-z0-9_-]*\.png' README.md | sort -u); do
  [ -f "$work/first/$(basename "$shown")" ] || { echo "README shows $shown, which no renderer makes" >&2; status=1; }
done
[ "$status" = 0 ] || { echo "docs/screenshots/ left as it was" >&2; exit 1; }

mkdir -p "$out"
rm -f "$out"/*.png
cp "$work"/first/*.png "$out"/
ls -1 "$out"
