// The built-in icons: every number in every size is a square RGBA PNG of that size, in the
// colour of its number, and lookups of unknown numbers or sizes give nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "resources/icons/IconResources.hpp"

namespace {

// Joins four bytes most significant first: bytes 00 00 01 00 give 256.
uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Checks the signature and the header chunk: width, height, 8 bits, colour type 6 (RGBA).
void ExpectRgbaPng(const Resources::PngBytes& png, int pixels) {
  // Fixed offsets follow the PNG layout: 8 signature bytes, the IHDR length, the name at 12, width
  // at 16, height at 20, bit depth at 24, colour type at 25; 33 bytes reach the end of IHDR's
  // checksum.
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_GT(png.size, 33u);
  EXPECT_EQ(0, std::memcmp(png.data, kSignature, 8));
  EXPECT_EQ(0, std::memcmp(png.data + 12, "IHDR", 4));
  EXPECT_EQ(static_cast<uint32_t>(pixels), BigEndian32(png.data + 16));
  EXPECT_EQ(static_cast<uint32_t>(pixels), BigEndian32(png.data + 20));
  EXPECT_EQ(8, png.data[24]);
  EXPECT_EQ(6, png.data[25]);
  // The `pixels` field has to agree with the width stored in the header.
  EXPECT_EQ(pixels, png.pixels);
}

const int kIds[] = {Resources::kIconBlue, Resources::kIconGreen, Resources::kIconRed,
                    Resources::kIconDarkGrey};
const int kSizes[] = {256, 128, 48, 32, 16};

}  // namespace

TEST(IconResources, EveryIconInEverySizeIsASquareRgbaPng) {
  for (const int id : kIds) {
    for (const int size : kSizes) {
      SCOPED_TRACE(std::to_string(id) + " at " + std::to_string(size));
      const Resources::PngBytes* png = Resources::IconPng(id, size);
      ASSERT_NE(nullptr, png);
      ExpectRgbaPng(*png, size);
    }
  }
}

TEST(IconResources, TheFourNumbersAreDifferentPictures) {
  for (const int a : kIds) {
    for (const int b : kIds) {
      if (a == b) continue;
      const Resources::PngBytes* pa = Resources::IconPng(a, 32);
      const Resources::PngBytes* pb = Resources::IconPng(b, 32);
      // memcmp runs only when the sizes are equal, so it never reads past the shorter image.
      const bool same = pa->size == pb->size && std::memcmp(pa->data, pb->data, pa->size) == 0;
      EXPECT_FALSE(same) << a << " and " << b;
    }
  }
}

TEST(IconResources, UnknownNumbersAndSizesGiveNothing) {
  // Neither the exact lookup nor the best-fit lookup may return an icon for an unknown number.
  for (const int id : {0, 100, 105, -101}) {
    EXPECT_EQ(nullptr, Resources::IconPng(id, 32)) << id;
    EXPECT_EQ(nullptr, Resources::IconPngFor(id, 32)) << id;
  }
  for (const int size : {0, 15, 22, 24, 64, 512}) {
    EXPECT_EQ(nullptr, Resources::IconPng(Resources::kIconRed, size)) << size;
  }
}

TEST(IconResources, BestSizeForATrayIsTheSmallestNotSmaller) {
  const struct {
    int wanted;
    int chosen;
  } cases[] = {{1, 16}, {16, 16}, {22, 32}, {24, 32}, {32, 32}, {33, 48}, {64, 128},
               {200, 256}, {256, 256}, {300, 256}, {1000, 256}};
  for (const auto& c : cases) {
    const Resources::PngBytes* png = Resources::IconPngFor(Resources::kIconGreen, c.wanted);
    ASSERT_NE(nullptr, png) << c.wanted;
    EXPECT_EQ(c.chosen, png->pixels) << c.wanted;
  }
}
