#pragma once

// The per-user layer of the engine: one event bus per user, the process's
// one partition watcher, and for each user (key "<domain>#<user>") the
// services built on the first request that names the user: the mapping
// database, the cloud client set-up, the device service, the mapping
// service with the automatic start of its stored mappings, the cloud-state
// watcher and the health monitor. The mapping service, watcher and monitor
// are made through constructor slots, so their packages plug in here.
// Thread-safe; a build holds the factory's lock from start to end, so every
// other request waits for it.
//
//   SyncMappingServiceFactoryImpl f(opts);
//   SYLVANE_TRY(auto svc, f.GetSyncMappingService(domain, user));

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/sharetokenprovider/share_token_provider.h"
#include "sylvane/common/eventbus/event_bus.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/app/factory/service/engine_access.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/domain/entity/history_entry.h"
#include "sylvane/domain/entity/sync_mapping.h"
#include "sylvane/domain/repo/history_repo.h"
#include "sylvane/domain/repo/sync_mapping_repo.h"
#include "sylvane/domain/service/device_service.h"
#include "sylvane/domain/service/local_device_watcher.h"
#include "sylvane/domain/service/opt/sync_mapping_update_opt.h"

namespace sylvane::infratolk {
class VeskTolkCredentialProvider;
}
namespace sylvane::veskclientfactory {
class VeskFactory;
}

namespace sylvane::app::factory {

// The topic on which a user's mapping service publishes each abnormal
// engine stop; the payload is the entity::SyncMapping.
inline constexpr std::string_view kEngineAbnormalStop = "EngineAbnormalStop";

// A created mapping, and whether this call made it (false: the service
// returned a mapping it already had).
struct CreatedSyncMapping {
  entity::SyncMapping Mapping;
  bool Created = false;
};

// What this layer and the RPC controllers need of a user's mapping service.
// Implementations must be thread-safe.
class SyncMappingService {
 public:
  using StateChangeFunc = std::function<void(const std::string& mapping_id, const std::string& old_state,
                                             const std::string& new_state, const std::string& stop_reason)>;
  virtual ~SyncMappingService() = default;
  virtual clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context& ctx) = 0;
  virtual clienterror::Result<CreatedSyncMapping> CreateSyncMapping(const runtime::Context& ctx,
                                                                    entity::SyncMapping m) = 0;
  virtual clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context& ctx,
                                                                  const std::string& mapping_id) = 0;
  virtual clienterror::Result<entity::SyncMapping> StartSyncMapping(const runtime::Context& ctx,
                                                                    const std::string& mapping_id) = 0;
  virtual clienterror::Result<entity::SyncMapping> DeleteSyncMapping(const runtime::Context& ctx,
                                                                     const std::string& mapping_id) = 0;
  virtual clienterror::Result<entity::SyncMapping> PauseSyncMapping(const runtime::Context& ctx,
                                                                    const std::string& mapping_id) = 0;
  virtual clienterror::Result<entity::SyncMapping> ResumeSyncMapping(const runtime::Context& ctx,
                                                                     const std::string& mapping_id) = 0;
  virtual clienterror::Result<entity::SyncMapping> UpdateSyncMapping(
      const runtime::Context& ctx, const std::string& mapping_id,
      const std::vector<service::opt::UpdateOptFunc>& opts) = 0;
  // The mapping's running engine; "ErrSyncMappingNotFound" for an unknown
  // mapping, "ErrSyncEngineStopped" when none runs.
  virtual clienterror::Result<SyncEngineViewPtr> GetSyncEngine(const runtime::Context& ctx,
                                                               const std::string& mapping_id) = 0;
  virtual clienterror::Result<std::vector<entity::HistoryEntry>> ListSyncHistory(const runtime::Context& ctx,
                                                                                 const std::string& mapping_id,
                                                                                 const HistoryQuery& query) = 0;
  virtual clienterror::Error ClearSyncHistory(const runtime::Context& ctx, const std::string& mapping_id,
                                              const repo::ClearOption& opt) = 0;
  virtual clienterror::Error DeleteSyncHistory(const runtime::Context& ctx, const std::string& mapping_id,
                                               std::uint32_t history_id) = 0;
  // All entries of the mapping, whatever a listing filters.
  virtual clienterror::Result<std::int64_t> GetSyncHistoryCount(const runtime::Context& ctx,
                                                                const std::string& mapping_id) = 0;
  virtual clienterror::Error RemoveSyncMappingByDevice(const runtime::Context& ctx, const std::string& device_name) = 0;
  virtual void SetSyncStateChangeCallback(StateChangeFunc fn) = 0;
};

// A background worker of one user (the cloud-state watcher).
class UserWorker {
 public:
  virtual ~UserWorker() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class SyncHealthMonitor : public UserWorker {
 public:
  virtual void InterruptCheck(const std::string& mapping_id) = 0;
};

// What a user's mapping service is made from.
struct UserServiceArgs {
  runtime::Context ctx;
  std::shared_ptr<vesk::v2::Vesk> vesk;
  std::string dbPath, logPath;
  std::shared_ptr<repo::SyncMappingRepo> repo;
  std::shared_ptr<service::DeviceService> devices;
  log::Logger logger;
  std::shared_ptr<eventbus::EventBus> bus;
};

using NewSyncMappingServiceFunc =
    std::function<clienterror::Result<std::shared_ptr<SyncMappingService>>(const UserServiceArgs&)>;
// (root context, period, facade, service, data path, logger)
using NewSyncMappingWatcherFunc = std::function<std::shared_ptr<UserWorker>(
    const runtime::Context&, runtime::Duration, std::shared_ptr<vesk::v2::Vesk>, std::shared_ptr<SyncMappingService>,
    const std::string&, log::Logger)>;
// (root context, service, facade, user directory, logger)
using NewSyncHealthMonitorFunc = std::function<clienterror::Result<std::shared_ptr<SyncHealthMonitor>>(
    const runtime::Context&, std::shared_ptr<SyncMappingService>, std::shared_ptr<vesk::v2::Vesk>, const std::string&,
    log::Logger)>;

// One bus per user key, made on first request; buses live to the end.
class EventBusFactory {
 public:
  std::shared_ptr<eventbus::EventBus> GetEventBus(const std::string& domain_id, const std::string& user_id);

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<eventbus::EventBus>> evtBusMap_;
};

// The process's bus factory.
EventBusFactory& ProcessEventBusFactory();

// The process's one partition watcher (period 5 s), made on first call; not
// started here. Fails only when the host's facts cannot be read.
clienterror::Result<std::shared_ptr<service::LocalDeviceWatcher>> GetLocalDeviceWatcherSingleInstance();

class SyncMappingServiceFactory {
 public:
  virtual ~SyncMappingServiceFactory() = default;
  virtual clienterror::Result<std::shared_ptr<SyncMappingService>> GetSyncMappingService(
      const std::string& domain_id, const std::string& user_id) = 0;
  virtual void Destroy() = 0;
};

struct ServiceFactoryOptions {
  veskclientfactory::VeskFactory* veskFactory = nullptr;  // required
  std::string dbPath, logPath;
  std::string configPath;                 // when set: the users' databases live under it
  std::string startPolicy = "AutoStart";  // only exactly "AutoStart" starts stored mappings
  log::Logger logger;                     // empty: the default logger
  EventBusFactory* buses = nullptr;       // empty: the process's
  // Empty: the process's partition watcher.
  std::function<clienterror::Result<std::shared_ptr<service::LocalDeviceWatcher>>()> deviceWatcher;
  infratolk::VeskTolkCredentialProvider* credentials = nullptr;  // empty: the process's
  // Empty: the user agent cached for the process.
  std::function<clienterror::Result<std::string>()> userAgent;
  NewSyncMappingServiceFunc newService;  // required before the first build
  NewSyncMappingWatcherFunc newWatcher;  // empty: no cloud-state watcher yet
  NewSyncHealthMonitorFunc newMonitor;   // empty: no health monitor yet
  runtime::Duration watcherPeriod = std::chrono::seconds(60);
  // The users' share-token providers (key store, clock); empty: the process's.
  datatransfer::sharetokenprovider::ShareTokenProviderOptions shareTokens;
};

class SyncMappingServiceFactoryImpl final : public SyncMappingServiceFactory {
 public:
  explicit SyncMappingServiceFactoryImpl(ServiceFactoryOptions options);

  clienterror::Result<std::shared_ptr<SyncMappingService>> GetSyncMappingService(const std::string& domain_id,
                                                                                 const std::string& user_id) override;
  // Stops every watcher and monitor; services and engines keep running.
  void Destroy() override;
  void RegisterNewSyncMappingServiceFunc(NewSyncMappingServiceFunc fn);

  // "<configPath or dbPath>/<domain>/<user>"; ids that are not a plain
  // name element fail.
  clienterror::Result<std::string> UserDir(const std::string& domain_id, const std::string& user_id) const;

 private:
  void StartSyncMappingList(SyncMappingService& svc) const;
  // Gives the user's facade the token provider that share-link requests
  // need; a failure is logged and leaves only those requests failing.
  void installShareTokenProvider(const std::shared_ptr<vesk::v2::Vesk>& facade, const std::string& domain_id,
                                 const std::string& user_id, const log::Logger& logger) const;

  ServiceFactoryOptions o_;
  runtime::Context ctx_ = runtime::Context::Background();
  std::mutex lock_;  // held through a whole build
  std::map<std::string, std::shared_ptr<SyncMappingService>> serviceMap_;
  std::map<std::string, std::shared_ptr<UserWorker>> syncMappingWatcherMap_;
  std::map<std::string, std::shared_ptr<SyncHealthMonitor>> syncHealthMonitorMap_;
};

}  // namespace sylvane::app::factory
