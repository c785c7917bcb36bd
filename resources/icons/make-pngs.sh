#!/usr/bin/env bash
# Regenerates the icons' SVG sources and PNG files from stopwatch.svg.in: one colour per icon
# resource, PNGs at every size the program ships. Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"

declare -A colours=([101]="#1f5fd1" [102]="#1e9e3a" [103]="#d12828" [104]="#4a4a4a")
for id in 101 102 103 104; do
  sed "s/@COLOUR@/${colours[$id]}/g; /make-pngs.sh fills/d" stopwatch.svg.in > "icon-$id.svg"
  for size in 256 128 48 32 16; do
    rsvg-convert --width "$size" --height "$size" --format png "icon-$id.svg" > "icon-$id-$size.png"
  done
done
