// The system's settings as one property tree: built-in defaults with the settings file's
// account entries and "client" subtree laid over them, rebuilt at every read.
#pragma once

#include <boost/property_tree/ptree.hpp>

namespace Vantrell {
namespace Configuration {

boost::property_tree::ptree Get();

// Defined with the settings file by the platform.
void GetLocal(boost::property_tree::ptree& config);
void SetLocal(const boost::property_tree::ptree& config);

}  // namespace Configuration
}  // namespace Vantrell
