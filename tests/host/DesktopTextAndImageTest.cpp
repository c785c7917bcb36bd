// The pieces of the tray icon and the notifications that need no desktop: cutting and
// cleaning UTF-8, the notification texts, fitting the icon's picture and packing pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platforms/host/Utf8Text.hpp"
#include "platforms/host/dbus/NotificationText.hpp"
#include "platforms/host/x11/TrayImage.hpp"

namespace {

TEST(Utf8Text, InvalidBytesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // four bytes
      {"a\xFF" "b", "a" + r + "b"},                  // never a UTF-8 byte
      {"a\xC3", "a" + r},                            // cut off at the end
      {"\xC0\xAF", r + r},                           // overlong
      {"\xED\xA0\x80", r + r + r},                   // a surrogate
      {"\xC3" "a", r + "a"},                         // continuation missing
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, Host::ValidUtf8(c.in)) << c.in;
}

TEST(Utf8Text, FirstCharactersNeverSplitsACharacter) {
  const struct {
    std::string in;
    size_t count;
    std::string out;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6"},
      {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, Host::FirstCharacters(c.in, c.count)) << c.in;
}

TEST(NotificationText, SummaryAndBody) {
  EXPECT_EQ("Vantrell", Host::NotificationSummary(""));
  EXPECT_EQ("Tracking", Host::NotificationSummary("Tracking"));
  EXPECT_EQ(std::string(63, 't'), Host::NotificationSummary(std::string(80, 't')));

  const struct {
    std::string message;
    bool markup;
    std::string body;
  } cases[] = {
      {"R&D <x>", true, "R&amp;D &lt;x&gt;"},
      {"R&D <x>", false, "R&D <x>"},
      {"&amp;", true, "&amp;amp;"},  // typed entities stay as typed
      {std::string(300, 'a'), false, std::string(255, 'a')},
      // Cut first, then escaped: 255 typed characters, whatever the escapes add.
      {std::string(300, '&'), true, [] {
         std::string s;
         for (int i = 0; i < 255; ++i) s += "&amp;";
         return s;
       }()},
      {"bad \xFF byte", false, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.body, Host::NotificationBody(c.message, c.markup)) << c.message.substr(0, 20);
  }
}

std::vector<uint8_t> Rgba(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> p;
  for (int i = 0; i < w * h; ++i) p.insert(p.end(), {r, g, b, a});
  return p;
}

TEST(TrayImage, FitsThePictureCentredAndKeepsItsProportions) {
  Host::TrayImage image;
  // 8 x 4, opaque red: fitted into 4 x 4 it fills the middle two rows.
  const auto red = Rgba(8, 4, 255, 0, 0, 255);
  image.Set(8, 4, red.data(), 0);
  const std::vector<uint32_t> out = image.Fitted(4, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const uint32_t expected = (y == 1 || y == 2) ? 0xFFFF0000 : 0;
      EXPECT_EQ(expected, out[y * 4 + x]) << x << "," << y;
    }
  }
}

TEST(TrayImage, AveragesWithPremultipliedAlpha) {
  // Left column opaque white, right column transparent (its colour must not bleed in).
  std::vector<uint8_t> pixels = {255, 255, 255, 255, 0, 0, 0, 0,
                                 255, 255, 255, 255, 0, 0, 0, 0};
  Host::TrayImage image;
  image.Set(2, 2, pixels.data(), 0);
  const std::vector<uint32_t> one = image.Fitted(1, 1);
  EXPECT_EQ(0x80808080u, one[0]);  // half covered, premultiplied half white
  // Over black that is mid grey; over white, white.
  EXPECT_EQ(0x808080u, Host::BlendOver(one[0], 0x000000));
  EXPECT_EQ(0xFFFFFFu, Host::BlendOver(one[0], 0xFFFFFF));
  // Enlarging repeats pixels.
  const std::vector<uint32_t> big = image.Fitted(4, 4);
  EXPECT_EQ(0xFFFFFFFFu, big[0]);
  EXPECT_EQ(0u, big[3]);
}

TEST(TrayImage, EmptyPictureGivesATransparentArea) {
  Host::TrayImage image;
  EXPECT_TRUE(image.Empty());
  EXPECT_EQ(std::vector<uint32_t>(9, 0), image.Fitted(3, 3));
  image.Set(0, 5, nullptr, 0);
  EXPECT_TRUE(image.Empty());
}

TEST(VisualChannels, PacksAndUnpacksCommonVisuals) {
  const Host::VisualChannels argb(0xFF0000, 0x00FF00, 0x0000FF);
  EXPECT_EQ(0x80123456ul, argb.Compose(0x123456, 0x80));
  EXPECT_EQ(0x123456u, argb.Decompose(0x80123456ul));
  const Host::VisualChannels rgb565(0xF800, 0x07E0, 0x001F);
  EXPECT_EQ(0xF800ul, rgb565.Compose(0xFF0000, 0) & 0xFFFF);
  EXPECT_EQ(0xFF00FFu, rgb565.Decompose(0xF81F));
}

}  // namespace
