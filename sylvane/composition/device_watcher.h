#pragma once

// The process's device watcher over this machine's mount table and host
// name.

#include <memory>
#include <string>

#include "sylvane/domain/service/local_device_watcher.h"

namespace sylvane::composition {

clienterror::Result<std::shared_ptr<service::LocalDeviceWatcher>> NewMachineDeviceWatcher(const runtime::Context& ctx,
                                                                                          const std::string& devName,
                                                                                          log::Logger logger);

}  // namespace sylvane::composition
