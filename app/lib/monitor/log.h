#pragma once

// The monitor's log lines ("monitor: ..." on standard error). Tests swap the
// sink to see what was dropped. UI thread only.

#include <functional>
#include <string>

namespace app::high_available {

void monitorLog(const std::string& line);
// An empty sink restores standard error; answers the previous sink.
std::function<void(const std::string&)> setMonitorLogSink(std::function<void(const std::string&)> sink);

}  // namespace app::high_available
