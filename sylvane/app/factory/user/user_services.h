#pragma once

// The engine process's per-user services as the daemon runs them: a signed-in
// user's mapping service with real engines (task manager, handlers and change
// feed over the user's drive facade), seen by the controllers through the
// app-layer adapter, and that user's cloud-state watcher and health monitor
// over the same service.
//
//   ServiceFactoryOptions o;
//   FillUserServiceSlots(o);

#include "sylvane/app/factory/service/service_factory.h"

namespace sylvane::app::factory {

// Sets the three per-user constructors (service, watcher, monitor).
void FillUserServiceSlots(ServiceFactoryOptions& o);

// The mapping service constructor alone.
NewSyncMappingServiceFunc NewDaemonSyncMappingServiceFunc();

}  // namespace sylvane::app::factory
