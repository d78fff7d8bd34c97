#pragma once

// The monitor's channel "high_available" over the messenger: asks the
// runner for the display's refresh rate. UI thread only.

#include <memory>

#include "app/lib/monitor/performance.h"

namespace embedding {
class Messenger;
}

namespace app::high_available {

std::shared_ptr<HighAvailablePlatform> methodChannelHighAvailable(embedding::Messenger& messenger);

}  // namespace app::high_available
