// Summary and body of a desktop notification; see NotificationText.hpp.
#include "platforms/host/dbus/NotificationText.hpp"

#include "platforms/host/Utf8Text.hpp"

namespace Host {

std::string NotificationSummary(const std::string& title) {
  if (title.empty()) return "Vantrell";
  // ValidUtf8 runs first because FirstCharacters treats every byte outside 0x80–0xBF as the start
  // of a character, so each invalid byte must already be a single U+FFFD.
  return FirstCharacters(ValidUtf8(title), kNotificationTitleCharacters);
}

std::string NotificationBody(const std::string& message, bool serviceReadsMarkup) {
  const std::string cut = FirstCharacters(ValidUtf8(message), kNotificationBodyCharacters);
  if (!serviceReadsMarkup) return cut;
  std::string escaped;
  escaped.reserve(cut.size());
  // The escaping follows the cut, so the limit counts characters as typed. Each "&" grows to five,
  // which lets the sent body exceed 255 characters.
  for (const char c : cut) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace Host
