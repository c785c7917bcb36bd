// A project of the signed-in user and the ordered list of them, keyed by id.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Vantrell {

struct Project {
  uint32_t id = 0;
  std::string name;

  bool operator==(const Project& other) const { return id == other.id && name == other.name; }
  bool operator!=(const Project& other) const { return !(*this == other); }
};

using ProjectMap = std::map<uint32_t, Project>;

// Id 0 is never listed by the server; it stands for "nothing tracked".
inline const Project NoProject{0, "(No Project)"};

}  // namespace Vantrell
