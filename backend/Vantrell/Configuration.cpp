// The built-in defaults of the configuration; the settings file's entries come from the
// platform's GetLocal.
#include "backend/Vantrell/Configuration.hpp"

#include "backend/Vantrell/Installation.hpp"

namespace Vantrell {
namespace Configuration {

namespace {

void PutDefaults(boost::property_tree::ptree& config) {
  config.put("screen.max_width", 1280);
  config.put("screen.max_height", 1280);
  config.put("screen.quality", 90);
  config.put("activity.report_frequency", 10);
  config.put("activity.idle_timeout", kLongestIdleTimeoutSeconds);
}

}  // namespace

boost::property_tree::ptree Get() {
  boost::property_tree::ptree config;
  PutDefaults(config);
  GetLocal(config);
  // The settings file contributes only account and client entries; whatever it holds, the
  // capture and tracking values stay the built-in ones.
  PutDefaults(config);
  return config;
}

}  // namespace Configuration
}  // namespace Vantrell
