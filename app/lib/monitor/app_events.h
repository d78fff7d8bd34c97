#pragma once

// The two events the app's screens hand the monitor: the error screen's
// custom event ("video_play_error", category 100, the message shown as its
// first value) and an uncaught error of the app (the app-error type). UI
// thread only.
//
//   reportVideoPlayError(Performance::instance(), "The video cannot be played");

#include <string>

#include "app/lib/monitor/performance.h"

namespace app::high_available {

void reportVideoPlayError(Performance& monitor, const std::string& shownMessage);
void reportAppError(Performance& monitor, const std::string& error, const std::string& stack);

}  // namespace app::high_available
