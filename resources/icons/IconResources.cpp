// Looks icons up in the table of PNG files that the build embedded.
#include "resources/icons/IconResources.hpp"

#include "resources/icons/EmbeddedPngs.hpp"

namespace Resources {

// Scans the whole table and returns the first entry whose number and size both match. Any miss
// gives null, whether the number is unknown or that size was not embedded.
const PngBytes* IconPng(int id, int pixels) {
  for (size_t i = 0; i < kEmbeddedIconCount; ++i) {
    const EmbeddedIcon& icon = kEmbeddedIcons[i];
    if (icon.id == id && icon.png.pixels == pixels) return &icon.png;
  }
  return nullptr;
}

// Finds the answer in one pass by tracking two entries: the largest size seen, and the smallest
// size that is at least `pixels`. With sizes 256, 128, 48, 32 and 16, a request for 40 gives 48,
// and a request for 300 falls back to 256. An unknown number leaves both null. Because the
// comparisons are strict, the first of two equal sizes wins.
const PngBytes* IconPngFor(int id, int pixels) {
  const PngBytes* bestLarger = nullptr;
  const PngBytes* largest = nullptr;
  for (size_t i = 0; i < kEmbeddedIconCount; ++i) {
    const EmbeddedIcon& icon = kEmbeddedIcons[i];
    if (icon.id != id) continue;
    const PngBytes* png = &icon.png;
    if (!largest || png->pixels > largest->pixels) largest = png;
    if (png->pixels >= pixels && (!bestLarger || png->pixels < bestLarger->pixels)) bestLarger = png;
  }
  return bestLarger ? bestLarger : largest;
}

}  // namespace Resources
