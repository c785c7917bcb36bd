// Small enumerations shared by the tracking core and the user interface: the result of the
// client-version check and the choice of server.
#pragma once

namespace Vantrell {

// Ordered so that every status up to ClientOutdated lets the client run.
enum ClientStatus {
  ClientCurrent = 0,
  ClientOutdated = 1,
  ClientWrongTime = 2,
  ClientUnknown = 3,
  ClientUnsupported = 4,
};

enum EndPoint {
  PRODUCTION = 1,
  LOCALHOST = 2,
  LOCALPOW = 3,
  STAGING = 4,
};

}  // namespace Vantrell
