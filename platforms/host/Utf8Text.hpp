// UTF-8 text for the desktop's services, which count characters where the Windows shell
// counted bytes: valid text only (the bus refuses anything else), cut at whole characters.
#pragma once

#include <string>

namespace Host {

// `text` with every byte that does not belong to a well-formed UTF-8 sequence replaced by
// U+FFFD, so nothing is dropped silently.
std::string ValidUtf8(const std::string& text);

// The first `count` characters of valid UTF-8 `text`, never half a character.
std::string FirstCharacters(const std::string& text, size_t count);

}  // namespace Host
