#pragma once

// The constructors that fill the per-user factory's two worker slots: the
// cloud-state watcher and the health monitor (its database "health_monitor"
// in the user directory, its settings from the engine configuration). The
// factory hands the slots its own narrow view of a user's mapping service;
// the caller says how to reach the watcher's and the monitor's views of the
// same service (the glue that built it knows). A view that cannot be had
// gives no watcher, or a failed monitor build.
//
//   ServiceFactoryOptions o;
//   o.newWatcher = MakeNewSyncMappingWatcherFunc(watchedOf);
//   o.newMonitor = MakeNewSyncHealthMonitorFunc({monitoredOf});

#include <functional>
#include <memory>

#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/domain/healthchecker/file_checker/file_checker.h"
#include "sylvane/domain/service/health_monitor.h"
#include "sylvane/domain/service/sync_mapping_watcher.h"

namespace sylvane::app::factory {

using WatchedMappingsOf =
    std::function<std::shared_ptr<service::WatchedMappings>(const std::shared_ptr<SyncMappingService>&)>;
using MonitoredMappingsOf =
    std::function<std::shared_ptr<service::MonitoredMappings>(const std::shared_ptr<SyncMappingService>&)>;

NewSyncMappingWatcherFunc MakeNewSyncMappingWatcherFunc(WatchedMappingsOf watchedOf);

struct HealthMonitorSlotOptions {
  MonitoredMappingsOf monitoredOf;  // required
  // Empty: the engine configuration's values, read each time.
  std::function<service::HealthMonitorTimings()> timings;
  filechecker::SplitLimitsSource limits;
  service::UniformDraw draw;  // empty: the system's
};

NewSyncHealthMonitorFunc MakeNewSyncHealthMonitorFunc(HealthMonitorSlotOptions options);

// The settings as the engine configuration holds them now.
service::HealthMonitorTimings ConfiguredHealthMonitorTimings();
filechecker::SplitLimits ConfiguredSplitLimits();

}  // namespace sylvane::app::factory
