#include "sylvane/domain/service/mapping_access.h"

#include "sylvane/domain/syncengine/sync_engine.h"

namespace sylvane::service {

clienterror::Result<std::vector<entity::SyncMapping>> ServiceWatchedMappings::ListSyncMapping(
    const runtime::Context& ctx) {
  return svc_->ListSyncMapping(ctx);
}

clienterror::Result<CloudMappingListing> ServiceWatchedMappings::ListCloudSyncMapping(const runtime::Context& ctx) {
  return svc_->ListCloudSyncMapping(ctx);
}

clienterror::Result<entity::SyncMapping> ServiceWatchedMappings::GetSyncMapping(const runtime::Context& ctx,
                                                                                const std::string& id) {
  return svc_->GetSyncMapping(ctx, id);
}

clienterror::Error ServiceWatchedMappings::AbnormalStopSyncEngine(const runtime::Context& ctx, const std::string& id,
                                                                  const clienterror::Error& reason) {
  // A mapping without a running engine has nothing to stop.
  if (auto st = engines_->GetSyncEngineState(id); !st) return st.error();
  return engines_->AbnormalStopSyncEngine(ctx, id, reason);
}

clienterror::Result<entity::SyncMapping> ServiceWatchedMappings::UpdateSyncMapping(
    const runtime::Context& ctx, const std::string& id, const std::vector<opt::UpdateOptFunc>& opts) {
  return svc_->UpdateSyncMapping(ctx, id, opts);
}

clienterror::Result<std::vector<entity::SyncMapping>> ServiceMonitoredMappings::ListSyncMapping(
    const runtime::Context& ctx) {
  return svc_->ListSyncMapping(ctx);
}

clienterror::Result<entity::SyncMapping> ServiceMonitoredMappings::GetSyncMapping(const runtime::Context& ctx,
                                                                                  const std::string& id) {
  return svc_->GetSyncMapping(ctx, id);
}

clienterror::Result<std::shared_ptr<MonitoredEngine>> ServiceMonitoredMappings::GetSyncEngine(const std::string& id) {
  if (!engines_) return std::unexpected(clienterror::Error(ErrSyncEngineStopped));
  return engines_(id);
}

healthchecker::SnapshotSet EngineMonitor::Snapshots() {
  healthchecker::SnapshotSet out;
  if (auto set = engine_->Base().SnapshotSet()) {
    out.LocalSnapshot = set->LocalSnapshot;
    out.RemoteSnapshot = set->RemoteSnapshot;
  }
  return out;
}

void EngineMonitor::Pause() { engine_->Base().Pause(); }

clienterror::Error EngineMonitor::ClearData(const runtime::Context& ctx) {
  syncengine::ClearOpt opt;
  opt.ClearLocalSnapshot = true;
  opt.ClearRemoteSnapshot = true;
  opt.ClearDelta = true;
  return engine_->Base().ClearData(ctx, opt);
}

clienterror::Error EngineMonitor::Resume() { return engine_->Base().Resume(); }

}  // namespace sylvane::service
