#include "sylvane/app/factory/user/user_services.h"

#include <memory>
#include <string>
#include <string_view>

#include "sylvane/app/config/config.h"
#include "sylvane/app/factory/service/engine_access.h"
#include "sylvane/app/factory/service/health_slots.h"
#include "sylvane/app/factory/service/sync_mapping_service_adapter.h"
#include "sylvane/composition/engine_task_manager.h"
#include "sylvane/composition/engine_wiring.h"
#include "sylvane/composition/user_mapping_service.h"
#include "sylvane/domain/service/mapping_access.h"
#include "sylvane/domain/syncengine/sync_engine.h"

namespace sylvane::app::factory {
namespace {

// The engine's and the uploads' settings, read from the process
// configuration at each call, so a changed configuration takes effect.
class ProcessConfigStore final : public components::ConfigStore {
 public:
  bool GetEnableRapidProof(const std::string& domainID, const std::string& userID) override {
    return config::GetEnableRapidProof(domainID, userID);
  }
  std::int64_t GetDeltaCursorExpTime() override { return config::Process().GetInt(config::kDeltaCursorExpTime); }
};

class ProcessUserSettings final : public syncoperationhandler::UserSettings {
 public:
  std::string GetUserMeta(const std::string& domainID, const std::string& userID) override {
    return config::GetUserMeta(domainID, userID);
  }
  std::string GetUserTags(const std::string& domainID, const std::string& userID) override {
    return config::GetUserTags(domainID, userID);
  }
};

// A running engine as the controllers read it.
class EngineView final : public SyncEngineView {
 public:
  explicit EngineView(std::shared_ptr<syncengine::SyncEngine> engine) : engine_(std::move(engine)) {}

  int GetState() override { return static_cast<int>(engine_->Base().GetState()); }
  progress::ProgressPtr Progress(std::string_view direction) override { return engine_->Base().Progress(direction); }
  std::string PendingReason() override { return engine_->Base().PendingReason(); }
  TransferTaskManagerPtr TaskManager() override {
    // The engine's task manager is the composition's; between turns it may
    // have none yet. A stopped engine's tasks can still be read, so the host
    // sees what failed while the mapping waits to start again.
    auto tm = std::dynamic_pointer_cast<composition::EngineTaskManager>(engine_->Base().TaskManager());
    if (!tm) return nullptr;
    if (auto inner = tm->Inner()) return WrapTaskManager(std::move(inner));
    auto stored = tm->Stored();
    return stored ? WrapStoppedTaskManager(std::move(stored)) : nullptr;
  }

 private:
  std::shared_ptr<syncengine::SyncEngine> engine_;
};

std::shared_ptr<service::SyncMappingServiceImpl> DomainServiceOf(const std::shared_ptr<SyncMappingService>& svc) {
  auto adapter = std::dynamic_pointer_cast<SyncMappingServiceAdapter>(svc);
  return adapter ? adapter->Service() : nullptr;
}

}  // namespace

NewSyncMappingServiceFunc NewDaemonSyncMappingServiceFunc() {
  return [](const UserServiceArgs& a) -> clienterror::Result<std::shared_ptr<SyncMappingService>> {
    composition::UserMappingServiceArgs args;
    args.ctx = a.ctx;
    args.vesk = a.vesk;
    args.dbPath = a.dbPath;
    args.logPath = a.logPath;
    args.repo = a.repo;
    args.devices = a.devices;
    args.logger = a.logger;
    args.bus = a.bus;
    args.completeRecord = [facade = a.vesk](const entity::SyncMapping&, syncengine::EngineRecord& rec) {
      composition::EngineWiringOptions o;
      o.facade = facade;
      o.userSettings = std::make_shared<ProcessUserSettings>();
      if (!rec.configStore) rec.configStore = std::make_shared<ProcessConfigStore>();
      return composition::WireEngineRecord(rec, o);
    };
    SYLVANE_TRY(auto impl, composition::NewUserMappingService(std::move(args)));
    SyncMappingServiceAdapterOptions o;
    o.Service = impl;
    // Weak: the service owns its engines, and the adapter owns the service.
    o.Engine = [weak = std::weak_ptr(impl)](const std::string& id) -> clienterror::Result<SyncEngineViewPtr> {
      auto svc = weak.lock();
      if (!svc) return std::unexpected(clienterror::Error(service::ErrSyncEngineStopped));
      SYLVANE_TRY(auto engine, svc->Engines()->GetSyncEngine(id));
      return std::make_shared<EngineView>(std::move(engine));
    };
    return std::make_shared<SyncMappingServiceAdapter>(std::move(o));
  };
}

void FillUserServiceSlots(ServiceFactoryOptions& o) {
  o.newService = NewDaemonSyncMappingServiceFunc();
  o.newWatcher = MakeNewSyncMappingWatcherFunc(
      [](const std::shared_ptr<SyncMappingService>& svc) -> std::shared_ptr<service::WatchedMappings> {
        auto impl = DomainServiceOf(svc);
        if (!impl) return nullptr;
        return std::make_shared<service::ServiceWatchedMappings>(impl, impl->Engines());
      });
  HealthMonitorSlotOptions monitor;
  monitor.monitoredOf =
      [](const std::shared_ptr<SyncMappingService>& svc) -> std::shared_ptr<service::MonitoredMappings> {
    auto impl = DomainServiceOf(svc);
    if (!impl) return nullptr;
    service::RunningEngineLookup lookup =
        [weak = std::weak_ptr(impl)](
            const std::string& id) -> clienterror::Result<std::shared_ptr<service::MonitoredEngine>> {
      auto s = weak.lock();
      if (!s) return std::unexpected(clienterror::Error(service::ErrSyncEngineStopped));
      SYLVANE_TRY(auto engine, s->Engines()->GetSyncEngine(id));
      return std::make_shared<service::EngineMonitor>(std::move(engine));
    };
    return std::make_shared<service::ServiceMonitoredMappings>(impl, std::move(lookup));
  };
  o.newMonitor = MakeNewSyncHealthMonitorFunc(std::move(monitor));
}

}  // namespace sylvane::app::factory
