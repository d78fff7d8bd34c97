#pragma once

// The app layer's mapping service over a user's domain mapping service:
// forwards each operation, tells a create that made a mapping from one that
// returned a mapping already known, reaches running engines through the
// engine slot of its options, and turns the typed history order into the
// history store's order. Thread-safe as the domain service is; creates of
// one user run one at a time.
//
//   SyncMappingServiceAdapterOptions o;
//   o.Service = domainService;
//   o.Engine = [&](const std::string& id) { return engines.View(id); };
//   auto svc = std::make_shared<SyncMappingServiceAdapter>(std::move(o));

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/domain/service/sync_mapping_service.h"

namespace sylvane::app::factory {

struct SyncMappingServiceAdapterOptions {
  std::shared_ptr<service::SyncMappingServiceImpl> Service;  // required
  // The running engine of a mapping, or "ErrSyncEngineStopped". Empty:
  // no engine can be reached, every mapping reads as stopped.
  std::function<clienterror::Result<SyncEngineViewPtr>(const std::string& mapping_id)> Engine;
};

class SyncMappingServiceAdapter final : public SyncMappingService {
 public:
  explicit SyncMappingServiceAdapter(SyncMappingServiceAdapterOptions options);

  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context& ctx) override;
  clienterror::Result<CreatedSyncMapping> CreateSyncMapping(const runtime::Context& ctx,
                                                            entity::SyncMapping m) override;
  clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Result<entity::SyncMapping> StartSyncMapping(const runtime::Context& ctx,
                                                            const std::string& id) override;
  clienterror::Result<entity::SyncMapping> DeleteSyncMapping(const runtime::Context& ctx,
                                                             const std::string& id) override;
  clienterror::Result<entity::SyncMapping> PauseSyncMapping(const runtime::Context& ctx,
                                                            const std::string& id) override;
  clienterror::Result<entity::SyncMapping> ResumeSyncMapping(const runtime::Context& ctx,
                                                             const std::string& id) override;
  clienterror::Result<entity::SyncMapping> UpdateSyncMapping(
      const runtime::Context& ctx, const std::string& id,
      const std::vector<service::opt::UpdateOptFunc>& opts) override;
  clienterror::Result<SyncEngineViewPtr> GetSyncEngine(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Result<std::vector<entity::HistoryEntry>> ListSyncHistory(const runtime::Context& ctx,
                                                                         const std::string& id,
                                                                         const HistoryQuery& query) override;
  clienterror::Error ClearSyncHistory(const runtime::Context& ctx, const std::string& id,
                                      const repo::ClearOption& opt) override;
  clienterror::Error DeleteSyncHistory(const runtime::Context& ctx, const std::string& id,
                                       std::uint32_t history_id) override;
  clienterror::Result<std::int64_t> GetSyncHistoryCount(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Error RemoveSyncMappingByDevice(const runtime::Context& ctx, const std::string& device_name) override;
  void SetSyncStateChangeCallback(StateChangeFunc fn) override;

  // The domain service behind this view.
  const std::shared_ptr<service::SyncMappingServiceImpl>& Service() const { return o_.Service; }

 private:
  SyncMappingServiceAdapterOptions o_;
  // A create and its "was it known" look run together, so two creates of
  // one mapping cannot both count as its maker.
  std::mutex createMu_;
};

// The history store's order text of typed terms ("end_time asc, id desc");
// empty for no terms. Fails when a term names a column outside the table.
clienterror::Result<std::string> HistoryOrderText(const std::vector<HistoryOrderTerm>& order);

}  // namespace sylvane::app::factory
