// The configuration's settings-file entries, read from and stored to the platform object's
// settings file.
#include "backend/Vantrell/Configuration.hpp"

#include <boost/property_tree/json_parser.hpp>

#include "backend/Log.hpp"
#include "platforms/win32/W32Platform.hpp"

namespace Vantrell {
namespace Configuration {

// Without a platform object there is no application folder and so no settings file: a read
// adds nothing, and a store fails as a file that cannot be opened rather than seeming to work.
void GetLocal(boost::property_tree::ptree& config) {
  W32Platform* const platform = W32Platform::Instance();
  if (platform == nullptr) {
    LOG_ERROR("No settings file to read before the platform exists");
    return;
  }
  platform->GetLocal(config);
}

void SetLocal(const boost::property_tree::ptree& config) {
  W32Platform* const platform = W32Platform::Instance();
  if (platform == nullptr) {
    LOG_ERROR("No settings file to store into before the platform exists");
    throw boost::property_tree::json_parser_error("cannot open file", "settings.json", 0);
  }
  platform->SetLocal(config);
}

}  // namespace Configuration
}  // namespace Vantrell
