// The main thread's id. Static initialisation runs on the main thread, so the id is taken there
// and never changes.
#include "platforms/win32/MainThread.hpp"

const std::thread::id main_thread = std::this_thread::get_id();
