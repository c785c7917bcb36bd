// The signed-in user as the server describes it.
#pragma once

#include <cstdint>
#include <string>

namespace Vantrell {

struct UserInfo {
  uint32_t user_id = 0;
  std::string name;
  std::string email;

  bool operator==(const UserInfo& other) const {
    return user_id == other.user_id && name == other.name && email == other.email;
  }
  bool operator!=(const UserInfo& other) const { return !(*this == other); }
};

inline const UserInfo NoUser{0, "Not Logged In", ""};

}  // namespace Vantrell
