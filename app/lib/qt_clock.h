#pragma once

// The app clock over the Qt event loop: a monotonic reading and QTimer-based
// timers. UI thread only.

#include <memory>

#include "app/lib/core/clock.h"

namespace app {

std::shared_ptr<AppClock> makeQtClock();

}  // namespace app
