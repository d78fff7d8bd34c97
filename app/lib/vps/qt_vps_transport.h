#pragma once

// The video-parse client's HTTP transport over Qt Network: a POST with the
// given headers, 10 s time-outs, answered on the UI thread. UI thread only.

#include <memory>

#include "app/lib/vps/vps_controller.h"

namespace app {

std::shared_ptr<VpsTransport> makeQtVpsTransport(std::shared_ptr<embedding::MainThread> main);

}  // namespace app
