/*
 * Builds the two background workers of a user, the cloud-state watcher and the health monitor,
 * from a facade and a mapping service. Each Make function returns a callable that keeps its
 * options and can be run again for further users. Small adapter classes then fit the domain
 * objects to the interfaces the service factory expects. The workers are only constructed here;
 * whoever receives them calls Start and Stop.
 */
#include "sylvane/app/factory/service/health_slots.h"

#include <utility>

#include "sylvane/app/config/config.h"
#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/domain/healthchecker/file_checker/check_drive.h"
#include "sylvane/domain/healthchecker/health_checker.h"
#include "sylvane/domain/vesk/facade_vesk.h"
#include "sylvane/infra/persistence/db/sync_engine_db.h"
#include "sylvane/infra/persistence/repoimpl/health_repo.h"

namespace sylvane::app::factory {

namespace {

// Owns the watcher outright, so dropping the worker destroys the watcher with it.
class WatcherWorker final : public UserWorker {
 public:
  explicit WatcherWorker(std::unique_ptr<service::SyncMappingWatcher> w) : w_(std::move(w)) {}
  void Start() override { w_->Start(); }
  void Stop() override { w_->Stop(); }

 private:
  std::unique_ptr<service::SyncMappingWatcher> w_;
};

// Holds the monitor by shared pointer, as New supplies it, and forwards InterruptCheck besides
// Start and Stop.
class MonitorWorker final : public SyncHealthMonitor {
 public:
  explicit MonitorWorker(std::shared_ptr<service::SyncHealthMonitorImpl> m) : m_(std::move(m)) {}
  void Start() override { m_->Start(); }
  void Stop() override { m_->Stop(); }
  void InterruptCheck(const std::string& id) override { m_->InterruptCheck(id); }

 private:
  std::shared_ptr<service::SyncHealthMonitorImpl> m_;
};

// Narrows the facade to the one question the monitor asks about a drive: its total and used size,
// in that order. A failed lookup is passed on as the error.
class FacadeDriveQuota final : public service::DriveQuotaSource {
 public:
  explicit FacadeDriveQuota(std::shared_ptr<vesk::v2::Vesk> facade) : facade_(std::move(facade)) {}
  clienterror::Result<service::DriveQuota> GetDrive(const runtime::Context& ctx, const std::string& driveID) override {
    SYLVANE_TRY(auto d, facade_->GetDrive(ctx, driveID));
    return service::DriveQuota{d.GetTotalSize(), d.GetUsedSize()};
  }

 private:
  std::shared_ptr<vesk::v2::Vesk> facade_;
};

// Reads a setting as seconds and caps it at 3'000'000'000, so 5'000'000'000 becomes 3'000'000'000
// and 7200 stays 7200. The cap is applied while the number is still unsigned; casting first could
// turn a huge value negative.
runtime::Duration SecondsOf(std::string_view key) {
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(config::Process().GetUint(key), 3'000'000'000ULL)));
}

}  // namespace

// The minima go through SecondsOf and its cap, whereas the maxima come ready-made from the config
// getters. Each call reads the settings again.
service::HealthMonitorTimings ConfiguredHealthMonitorTimings() {
  service::HealthMonitorTimings t;
  t.MinCheckInterval = SecondsOf(config::kMinCheckInterval);
  t.MaxCheckInterval = config::GetMaxHealthCheckInterval();
  t.MinFirstCheckDelay = SecondsOf(config::kMinFirstCheckDelay);
  t.MaxFirstCheckDelay = config::GetMaxFirstCheckDelay();
  return t;
}

filechecker::SplitLimits ConfiguredSplitLimits() {
  const auto& reg = config::Process();
  // The values are matched by position, so their order must follow the fields of SplitLimits:
  // level, directory count, children count.
  return filechecker::SplitLimits{reg.GetInt(config::kMaxSplitTreeLevel), reg.GetInt(config::kMaxSplitTreeDirCnt),
                                  reg.GetInt(config::kMaxSplitTreeChildrenCnt)};
}

NewSyncMappingWatcherFunc MakeNewSyncMappingWatcherFunc(WatchedMappingsOf watchedOf) {
  return [watchedOf = std::move(watchedOf)](const runtime::Context& ctx, runtime::Duration period,
                                            std::shared_ptr<vesk::v2::Vesk> facade,
                                            std::shared_ptr<SyncMappingService> svc, const std::string& dataPath,
                                            log::Logger logger) -> std::shared_ptr<UserWorker> {
    // An empty watchedOf is treated like one that returns null: the error is logged and the caller
    // gets a null worker, not an exception.
    auto watched = watchedOf ? watchedOf(svc) : nullptr;
    if (!watched || !facade) {
      logger.Errorf("NewSyncMappingWatcherErr", log::String("error", "no view of the mapping service"));
      return nullptr;
    }
    return std::make_shared<WatcherWorker>(std::make_unique<service::SyncMappingWatcher>(
        ctx, period, std::make_shared<service::FacadeWatcherCloud>(facade), std::move(watched), dataPath, logger));
  };
}

NewSyncHealthMonitorFunc MakeNewSyncHealthMonitorFunc(HealthMonitorSlotOptions options) {
  return [o = std::move(options)](const runtime::Context& ctx, std::shared_ptr<SyncMappingService> svc,
                                  std::shared_ptr<vesk::v2::Vesk> facade, const std::string& userDir,
                                  log::Logger logger) -> clienterror::Result<std::shared_ptr<SyncHealthMonitor>> {
    // Logs a build error once and returns it. It holds the logger by reference, which is fine
    // because it is used only while this call runs.
    auto fail = [&logger](clienterror::Error err) -> clienterror::Result<std::shared_ptr<SyncHealthMonitor>> {
      logger.Errorf("InitSyncHealthMonitorErr", log::Error(err));
      return std::unexpected(std::move(err));
    };
    auto monitored = o.monitoredOf ? o.monitoredOf(svc) : nullptr;
    if (!monitored || !facade) return fail(clienterror::Plain("no view of the mapping service"));
    // Both repositories below work on this one database, so it must open before either is made.
    auto db = sqlite::OpenDatabaseFile(userDir, persistence::db::kHealthMonitorDBName);
    if (!db) return fail(db.error());
    auto tasks = repoimpl::NewCheckTaskRepo(*db, logger);
    if (!tasks) return fail(tasks.error());
    auto infos = repoimpl::NewHealthCheckInfoRepo(*db, logger);
    if (!infos) return fail(infos.error());

    const auto user = facade->GetUserInfo();
    healthchecker::CheckerFactoryDeps cd;
    cd.lister = std::make_shared<vesk::FacadeVesk>(facade);
    cd.drive = std::make_shared<filechecker::FacadeCheckDrive>(facade);
    // Copied, not moved, because md.taskRepo takes the same repository below; the checkers and the
    // monitor must see the same tasks.
    cd.taskRepo = *tasks;
    cd.domainID = user.DomainID;
    cd.userID = user.UserID;
    // Takes the context's clock, so the checkers follow the same time as the context they were
    // built with.
    cd.clock = ctx.ClockPtr();
    // Stores the function itself, not its result, so a later change of the settings is seen the
    // next time the limits are asked for.
    cd.limits = o.limits ? o.limits : filechecker::SplitLimitsSource(ConfiguredSplitLimits);
    cd.maxPathDepth = [](std::string_view d, std::string_view u) { return config::GetMaxFilePathDepth(d, u); };

    service::SyncHealthMonitorDeps md;
    md.mappings = std::move(monitored);
    md.drives = std::make_shared<FacadeDriveQuota>(facade);
    md.taskRepo = *tasks;
    md.infoRepo = *infos;
    // Moves cd away, so all its fields have to be set above this line.
    md.checkerFactory = std::make_shared<healthchecker::CheckerFactoryImpl>(std::move(cd));
    md.timings = o.timings ? o.timings : std::function<service::HealthMonitorTimings()>(ConfiguredHealthMonitorTimings);
    md.draw = o.draw;
    md.logger = logger;
    // New logs its own failure.
    SYLVANE_TRY(auto monitor, service::SyncHealthMonitorImpl::New(ctx, std::move(md)));
    // Reached only when New succeeded. Its failure leaves through the line above and bypasses
    // fail, which would log it a second time.
    return std::shared_ptr<SyncHealthMonitor>(std::make_shared<MonitorWorker>(std::move(monitor)));
  };
}

}  // namespace sylvane::app::factory
