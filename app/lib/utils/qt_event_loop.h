#pragma once

// For programs that run the data side without the runner (tools, peer
// tests): a Qt core application made once, and a way to run its events
// until a condition holds. Main thread only.

#include <chrono>
#include <functional>
#include <memory>

#include "plugins/embedding/main_thread.h"

namespace app {

void ensureQtCoreApplication();
// Runs Qt events until `done` answers true; false when `guard` passes first
// (a hang guard, not a time budget).
bool runQtEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds guard);

}  // namespace app
