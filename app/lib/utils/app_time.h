#pragma once

// The clock of the app data side: the app installs the Qt clock at start,
// tests a hand-driven one. Waits (preview retries, the minimum loading
// time, rate limits) all run on it. UI thread only.

#include <memory>

#include "app/lib/core/clock.h"

namespace app {

AppClock& appClock();
void setAppClock(std::shared_ptr<AppClock> clock);

}  // namespace app
