// The process's main thread, the one that runs the toolkit's event loop: its id, taken during
// static initialisation, before any other thread exists.
#pragma once

#include <thread>

extern const std::thread::id main_thread;
