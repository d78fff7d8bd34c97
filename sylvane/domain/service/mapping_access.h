#pragma once

// The watcher's and the health monitor's view of a user's mapping service
// and engines: ServiceWatchedMappings and ServiceMonitoredMappings answer
// from SyncMappingServiceImpl and the engine starter (or a lookup of the
// running engine), and EngineMonitor drives one sync engine for a repair.
// Thread-safe as the service and the engines are.
//
//   auto watched = std::make_shared<ServiceWatchedMappings>(svc, engines);
//   auto monitored = std::make_shared<ServiceMonitoredMappings>(svc, lookup);

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/domain/service/health_monitor.h"
#include "sylvane/domain/service/sync_engine_starter.h"
#include "sylvane/domain/service/sync_mapping_service.h"
#include "sylvane/domain/service/sync_mapping_watcher.h"

namespace sylvane::syncengine {
class SyncEngine;
}

namespace sylvane::service {

class ServiceWatchedMappings final : public WatchedMappings {
 public:
  ServiceWatchedMappings(std::shared_ptr<SyncMappingServiceImpl> svc, std::shared_ptr<SyncEngineStarter> engines)
      : svc_(std::move(svc)), engines_(std::move(engines)) {}

  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context& ctx) override;
  clienterror::Result<CloudMappingListing> ListCloudSyncMapping(const runtime::Context& ctx) override;
  clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context& ctx, const std::string& id) override;
  // ErrSyncEngineStopped when no engine runs for the mapping.
  clienterror::Error AbnormalStopSyncEngine(const runtime::Context& ctx, const std::string& id,
                                            const clienterror::Error& reason) override;
  clienterror::Result<entity::SyncMapping> UpdateSyncMapping(const runtime::Context& ctx, const std::string& id,
                                                             const std::vector<opt::UpdateOptFunc>& opts) override;

 private:
  std::shared_ptr<SyncMappingServiceImpl> svc_;
  std::shared_ptr<SyncEngineStarter> engines_;
};

// The running engine of a mapping, or an error when none runs.
using RunningEngineLookup = std::function<clienterror::Result<std::shared_ptr<MonitoredEngine>>(const std::string& id)>;

class ServiceMonitoredMappings final : public MonitoredMappings {
 public:
  ServiceMonitoredMappings(std::shared_ptr<SyncMappingServiceImpl> svc, RunningEngineLookup engines)
      : svc_(std::move(svc)), engines_(std::move(engines)) {}

  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context& ctx) override;
  clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Result<std::shared_ptr<MonitoredEngine>> GetSyncEngine(const std::string& id) override;

 private:
  std::shared_ptr<SyncMappingServiceImpl> svc_;
  RunningEngineLookup engines_;
};

// One running sync engine as the monitor uses it; the repair clears both
// snapshots and the change cursor.
class EngineMonitor final : public MonitoredEngine {
 public:
  explicit EngineMonitor(std::shared_ptr<syncengine::SyncEngine> engine) : engine_(std::move(engine)) {}

  healthchecker::SnapshotSet Snapshots() override;
  void Pause() override;
  clienterror::Error ClearData(const runtime::Context& ctx) override;
  clienterror::Error Resume() override;

 private:
  std::shared_ptr<syncengine::SyncEngine> engine_;
};

}  // namespace sylvane::service
