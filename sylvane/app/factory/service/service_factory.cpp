/*
 * Builds what a user needs for syncing in one pass and caches it by user key. Control runs from
 * the directory and database through the facade set-up, device service and bus to the constructor
 * slot, then to the disk-removal callback, the stored mappings, the cloud watcher and the monitor.
 * The service enters the cache before the last two steps: an earlier error leaves nothing cached
 * and the next request builds again, while a later one leaves a service that is served from then
 * on.
 */
#include "sylvane/app/factory/service/service_factory.h"

#include "sylvane/app/config/config.h"
#include "sylvane/common/datatransfer/sharetokenprovider/share_token_provider.h"
#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/composition/device_watcher.h"
#include "sylvane/infra/acl/cloud_clients.h"
#include "sylvane/infra/persistence/db/sync_engine_db.h"
#include "sylvane/infra/persistence/repoimpl/sync_mapping_repo.h"
#include "sylvane/infra/tolk/vesk_credential_provider.h"
#include "sylvane/infra/veskclientfactory/user_agent.h"
#include "sylvane/infra/veskclientfactory/vesk_factory.h"

namespace sylvane::app::factory {

namespace {

// The separator keeps pairs apart whose plain joining is equal: ("dom", "a") gives "dom#a" and
// ("do", "ma") gives "do#ma", not "doma" twice.
std::string UserKey(const std::string& domain_id, const std::string& user_id) { return domain_id + "#" + user_id; }

}  // namespace

std::shared_ptr<eventbus::EventBus> EventBusFactory::GetEventBus(const std::string& domain_id,
                                                                 const std::string& user_id) {
  std::lock_guard l(lock_);
  // A new key inserts a null pointer, and the reference lets the next line fill that same entry.
  auto& bus = evtBusMap_[UserKey(domain_id, user_id)];
  if (!bus) bus = std::make_shared<eventbus::EventBus>();
  return bus;
}

EventBusFactory& ProcessEventBusFactory() {
  // Allocated and not deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static auto* factory = new EventBusFactory();
  return *factory;
}

clienterror::Result<std::shared_ptr<service::LocalDeviceWatcher>> GetLocalDeviceWatcherSingleInstance() {
  static std::mutex mu;
  static std::shared_ptr<service::LocalDeviceWatcher> watcher;
  std::lock_guard l(mu);
  // A failed attempt returns its error and leaves the pointer null, so the next call tries again.
  if (!watcher) {
    // The `devName` setting names the machine's own device.
    SYLVANE_TRY(watcher, composition::NewMachineDeviceWatcher(runtime::Context::Background(),
                                                              config::Process().GetString(config::kDevName),
                                                              log::GetDefaultLogger()));
  }
  return watcher;
}

// Fills the empty options once, so later code can use them without checks. The device watcher and
// user agent defaults are functions called during a build; constructing a factory makes neither.
SyncMappingServiceFactoryImpl::SyncMappingServiceFactoryImpl(ServiceFactoryOptions options) : o_(std::move(options)) {
  if (!o_.logger) o_.logger = log::GetDefaultLogger();
  if (o_.buses == nullptr) o_.buses = &ProcessEventBusFactory();
  if (!o_.deviceWatcher) o_.deviceWatcher = GetLocalDeviceWatcherSingleInstance;
  if (o_.credentials == nullptr) o_.credentials = &infratolk::DefaultProvider();
  if (!o_.userAgent) o_.userAgent = veskclientfactory::CachedUserAgent;
}

// Waits for a build in progress. Users already cached keep the service they have.
void SyncMappingServiceFactoryImpl::RegisterNewSyncMappingServiceFunc(NewSyncMappingServiceFunc fn) {
  std::lock_guard l(lock_);
  o_.newService = std::move(fn);
}

// Must not take lock_: GetSyncMappingService calls it while holding that mutex, which is not
// recursive.
clienterror::Result<std::string> SyncMappingServiceFactoryImpl::UserDir(const std::string& domain_id,
                                                                        const std::string& user_id) const {
  return persistence::db::UserConfigDir(o_.configPath, o_.dbPath, domain_id, user_id);
}

clienterror::Result<std::shared_ptr<SyncMappingService>> SyncMappingServiceFactoryImpl::GetSyncMappingService(
    const std::string& domain_id, const std::string& user_id) {
  // The slots run under this lock, so a slot function that calls back into a locking method of the
  // factory would deadlock.
  std::lock_guard l(lock_);
  const std::string key = UserKey(domain_id, user_id);
  if (auto it = serviceMap_.find(key); it != serviceMap_.end()) return it->second;

  // Comes first because it rejects bad ids before a database or facade is touched.
  SYLVANE_TRY(const std::string dir, UserDir(domain_id, user_id));
  const auto logger = o_.logger.With(log::String("DomainID", domain_id), log::String("UserId", user_id));
  SYLVANE_TRY(auto db, sqlite::OpenDatabaseFile(dir, persistence::db::kSyncMappingDBName));
  SYLVANE_TRY(auto repo, repoimpl::NewSyncMappingRepo(db, logger));

  auto facade = o_.veskFactory->GetVESK(domain_id, user_id);
  SYLVANE_TRY(const std::string ua, o_.userAgent());
  // User agent, credentials and token provider are set before the facade goes to the services
  // below, which may send requests through it.
  facade->SetUserAgent(ua);
  o_.credentials->SetVesk(facade);
  installShareTokenProvider(facade, domain_id, user_id, logger);

  SYLVANE_TRY(auto watcher, o_.deviceWatcher());
  auto devices = std::make_shared<service::DeviceServiceImpl>(
      watcher, std::make_shared<acl::CloudSyncDeviceClientImpl>(facade, logger));
  auto bus = o_.buses->GetEventBus(domain_id, user_id);

  if (!o_.newService) return std::unexpected(clienterror::Plain("no mapping service constructor registered"));
  // The service gets the root data and log paths, not the user's directory; the user's ids travel
  // in the facade.
  SYLVANE_TRY(auto svc, o_.newService(UserServiceArgs{runtime::Context::Background(), facade, o_.dbPath, o_.logPath,
                                                      repo, devices, logger, bus}));

  // One callback per user: a removed disk stops the mappings of every user
  // that has one on it, not only of the user built last.
  std::weak_ptr<SyncMappingService> weak = svc;
  // The weak pointer keeps the watcher from holding the service alive. The callback takes no
  // factory lock, so a removal need not wait for a build.
  watcher->RegisterOnDeviceRemoveCallback(key, [weak, logger](const std::vector<entity::DeviceModel>& removed) {
    auto s = weak.lock();
    if (!s) return;
    for (const auto& dev : removed) {
      // The result is logged on success and failure alike, and an error for one disk does not keep
      // the next from being handled.
      auto err = s->RemoveSyncMappingByDevice(runtime::Context::Background(), dev.DeviceName);
      logger.Infof("RemoveSyncMappingByDevice", log::String("DeviceName", dev.DeviceName),
                   log::String("DeviceInfo", dev.DeviceInfo), log::Error(err));
    }
  });

  if (o_.startPolicy == "AutoStart") StartSyncMappingList(*svc);
  // From here on the user counts as built: if the monitor fails below, this caller gets the error
  // but the next request gets the service.
  serviceMap_.emplace(key, svc);

  if (o_.newWatcher) {
    auto w = o_.newWatcher(ctx_, o_.watcherPeriod, facade, svc, o_.dbPath, logger);
    if (w) {
      w->Start();
      syncMappingWatcherMap_.emplace(key, std::move(w));
    }
  }
  if (o_.newMonitor) {
    SYLVANE_TRY(auto monitor, o_.newMonitor(ctx_, svc, facade, dir, logger));
    // The monitor was made with the service, so a strong pointer in the service's callback could
    // bind the two in a cycle.
    std::weak_ptr<SyncHealthMonitor> wm = monitor;
    svc->SetSyncStateChangeCallback(
        [wm](const std::string& id, const std::string&, const std::string&, const std::string&) {
          if (auto m = wm.lock()) m->InterruptCheck(id);
        });
    // Started after the callback is set, so a state change that comes once the monitor runs can
    // reach it.
    monitor->Start();
    syncHealthMonitorMap_.emplace(key, std::move(monitor));
  }
  return svc;
}

void SyncMappingServiceFactoryImpl::installShareTokenProvider(const std::shared_ptr<vesk::v2::Vesk>& facade,
                                                              const std::string& domain_id, const std::string& user_id,
                                                              const log::Logger& logger) const {
  // Beside the user's mapping database.
  auto dir = UserDir(domain_id, user_id);
  if (!dir) {
    logger.Errorf("NewShareTokenProviderErr", log::Error(dir.error()));
    return;
  }
  auto provider = datatransfer::sharetokenprovider::NewShareTokenProvider(*dir, facade, logger, o_.shareTokens);
  if (!provider) {
    // Without it only share-link requests fail; the user's sync still runs.
    logger.Errorf("NewShareTokenProviderErr", log::Error(provider.error()));
    return;
  }
  facade->SetShareTokenProvider(*provider);
}

void SyncMappingServiceFactoryImpl::StartSyncMappingList(SyncMappingService& svc) const {
  auto list = svc.ListSyncMapping(runtime::Context::Background());
  // A failed listing starts nothing and does not fail the build.
  if (!list) return;
  for (auto& m : *list) {
    const std::string id = m.GetID();
    o_.logger.Debugf("StartSyncMapping", log::String("SyncMappingID", id), log::String("state", m.State));
    // Decides by InitialState, while the log line above shows State. Of "Starting", "", "Paused"
    // and "Running" the first two are started.
    if (!m.InitialState.empty() && m.InitialState != "Starting") continue;
    if (auto started = svc.StartSyncMapping(runtime::Context::Background(), id); !started) {
      const auto& err = started.error();
      o_.logger.Warnf("StartSyncMappingFailed", log::String("SyncMappingID", id), log::Error(err));
    }
  }
}

void SyncMappingServiceFactoryImpl::Destroy() {
  // A build under way finishes first, so its workers are stopped too. The maps keep their entries,
  // and a known user is still served.
  std::lock_guard l(lock_);
  for (auto& [_, w] : syncMappingWatcherMap_) w->Stop();
  for (auto& [_, m] : syncHealthMonitorMap_) m->Stop();
  o_.logger.Infof("SyncMappingServiceFactoryDestroy");
}

}  // namespace sylvane::app::factory
