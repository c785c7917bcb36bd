// The texts of one desktop notification as the service is sent them: the summary from the
// title, the body from the message, cut and escaped the way the service needs.
#pragma once

#include <string>

namespace Host {

// Characters kept of a title and of a message, as the Windows shell keeps them.
constexpr size_t kNotificationTitleCharacters = 63;
constexpr size_t kNotificationBodyCharacters = 255;

// "Vantrell" for an empty title, else its first 63 characters (valid UTF-8).
std::string NotificationSummary(const std::string& title);

// The first 255 characters of the message (valid UTF-8); when the service reads markup in
// bodies, "&", "<" and ">" are escaped after the cut so the text shows as typed.
std::string NotificationBody(const std::string& message, bool serviceReadsMarkup);

}  // namespace Host
