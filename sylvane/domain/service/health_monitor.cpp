#include "sylvane/domain/service/health_monitor.h"

#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include "sylvane/common/runtime/select.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/domain/repo/errors.h"

namespace sylvane::service {

namespace {

clienterror::Error CaughtError(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return clienterror::Plain(ex.what());
  } catch (...) {
    return clienterror::Plain("unknown exception");
  }
}

double Seconds(runtime::Duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::string> IdList(const std::set<std::string>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

HealthMonitorTimings NormalizedTimings(HealthMonitorTimings t) {
  auto fix = [](runtime::Duration& min, runtime::Duration& max, runtime::Duration dmin, runtime::Duration dmax) {
    if (min <= runtime::Duration::zero()) min = dmin;
    if (max <= runtime::Duration::zero()) max = dmax;
    if (max <= min) max = 3 * min;
  };
  fix(t.MinCheckInterval, t.MaxCheckInterval, kDefaultMinCheckInterval, kDefaultMaxCheckInterval);
  fix(t.MinFirstCheckDelay, t.MaxFirstCheckDelay, kDefaultMinFirstCheckDelay, kDefaultMaxFirstCheckDelay);
  return t;
}

UniformDraw SystemUniformDraw() {
  return [rnd = runtime::SystemRandom()](std::uint64_t n) -> std::uint64_t {
    if (n <= 1) return 0;
    // Rejection keeps every value equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
      std::array<std::uint8_t, 8> b{};
      rnd->Fill(b);
      std::uint64_t v = 0;
      for (auto x : b) v = (v << 8) | x;
      if (v < limit) return v % n;
    }
  };
}

runtime::Duration RandomDurationBetween(runtime::Duration min, runtime::Duration max, const UniformDraw& draw) {
  const double span = Seconds(max) - Seconds(min);
  std::uint64_t n = span >= 1 ? static_cast<std::uint64_t>(std::trunc(span)) : 1;
  const std::uint64_t k = draw ? draw(n) : 0;
  return min + std::chrono::seconds(static_cast<std::int64_t>(k < n ? k : n - 1));
}

// ---- construction ----

SyncHealthMonitorImpl::SyncHealthMonitorImpl(const runtime::Context& parent, SyncHealthMonitorDeps deps)
    : life_(runtime::WithCancel(parent)), deps_(std::move(deps)), logger_(deps_.logger) {
  if (!deps_.draw) deps_.draw = SystemUniformDraw();
}

SyncHealthMonitorImpl::~SyncHealthMonitorImpl() {
  life_.cancel();
  // The thread re-arms the timer: it is stopped only once the thread ended.
  if (thread_.Joinable()) thread_.Join();
  nextCheckTimer_.Stop();
}

clienterror::Result<std::shared_ptr<SyncHealthMonitorImpl>> SyncHealthMonitorImpl::New(const runtime::Context& parent,
                                                                                       SyncHealthMonitorDeps deps) {
  std::shared_ptr<SyncHealthMonitorImpl> m(new SyncHealthMonitorImpl(parent, std::move(deps)));
  if (auto err = m->init()) {
    m->logger_.Errorf("InitSyncHealthMonitorErr", log::Error(err));
    return std::unexpected(err);
  }
  return m;
}

HealthMonitorTimings SyncHealthMonitorImpl::timings() const {
  return NormalizedTimings(deps_.timings ? deps_.timings() : HealthMonitorTimings{});
}

clienterror::Error SyncHealthMonitorImpl::init() {
  auto& clock = ctx_.GetClock();
  auto info = deps_.infoRepo->GetLatestHealthCheckInfo(ctx_);
  if (!info) {
    if (!info.error().Is(repo::ErrHealthCheckInfoNotFound)) return info.error();
    const auto t = timings();
    entity::HealthCheckInfo row;
    row.NextCheckTime =
        runtime::Time::FromSys(clock.Now() + RandomDurationBetween(t.MinCheckInterval, t.MaxCheckInterval, deps_.draw));
    if (auto err = deps_.infoRepo->InsertHealthCheckInfo(ctx_, row)) return err;
    info = row;
  }
  healthCheckInfoId_ = info->ID;
  {
    std::lock_guard l(stateMu_);
    const auto checked = info->GetSyncMappingsChecked();
    syncMappingsChecked_ = {checked.begin(), checked.end()};
    unhealthyMappings_ = info->GetUnhealthyMappings();
  }
  const auto t = timings();
  const runtime::SysTime now = clock.Now();
  const runtime::SysTime stored = info->NextCheckTime.ToSys();
  runtime::Duration delay{};
  if (stored - now < t.MinFirstCheckDelay) {
    // Overdue or close: soon after the start, but not at once.
    delay = RandomDurationBetween(t.MinFirstCheckDelay, t.MaxFirstCheckDelay, deps_.draw);
  } else {
    delay = stored - now;
  }
  arm(delay);
  logger_.Infof("NextHealthCheckTime", log::Time("Time", now + delay));
  return {};
}

void SyncHealthMonitorImpl::arm(runtime::Duration d) {
  nextCheckTimer_.Stop();
  nextCheckTimer_ = runtime::Timer::Once(ctx_.ClockPtr(), d, [ch = fire_]() mutable { (void)ch.TrySend(true); });
}

// ---- lifecycle ----

void SyncHealthMonitorImpl::Start() {
  std::call_once(started_, [this] {
    const auto t = timings();
    logger_.Infof("StartSyncHealthMonitor", log::Duration("MinCheckInterval", t.MinCheckInterval),
                  log::Duration("MaxCheckInterval", t.MaxCheckInterval),
                  log::Duration("MinFirstCheckDelay", t.MinFirstCheckDelay),
                  log::Duration("MaxFirstCheckDelay", t.MaxFirstCheckDelay));
    thread_ = runtime::Thread("health-monitor", [this] { run(); });
  });
}

void SyncHealthMonitorImpl::Stop() {
  logger_.Infof("StopSyncHealthMonitor");
  life_.cancel();
}

void SyncHealthMonitorImpl::run() {
  try {
    for (;;) {
      bool fired = false;
      runtime::Select sel;
      sel.Done(ctx_, [] {}).Receive(fire_, [&](std::expected<bool, runtime::ChanError> r) { fired = r.has_value(); });
      sel.Wait();
      if (!fired || ctx_.IsDone()) return;
      updateLastCheckTime();
      if (auto err = doCheck()) logger_.Errorf("DoCheckErr", log::Error(err));
      if (ctx_.IsDone()) return;
      updateNextCheckTime();
    }
  } catch (...) {
    logger_.Errorf("SyncHealthMonitorPanic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", CaughtError(std::current_exception())));
  }
}

void SyncHealthMonitorImpl::updateLastCheckTime() {
  const auto now = runtime::Time::FromSys(ctx_.GetClock().Now());
  repo::UpdateHealthCheckInfoOpt opt;
  opt.LastCheckTime = now;
  if (auto err = deps_.infoRepo->UpdateHealthCheckInfo(ctx_, healthCheckInfoId_, opt)) {
    logger_.Warnf("UpdateLastCheckTimeErr", log::Error(err), log::Time("LastCheckTime", now.ToSys()));
  }
}

void SyncHealthMonitorImpl::updateNextCheckTime() {
  const auto t = timings();
  const runtime::Duration interval = RandomDurationBetween(t.MinCheckInterval, t.MaxCheckInterval, deps_.draw);
  const runtime::SysTime next = ctx_.GetClock().Now() + interval;
  repo::UpdateHealthCheckInfoOpt opt;
  opt.NextCheckTime = runtime::Time::FromSys(next);
  if (auto err = deps_.infoRepo->UpdateHealthCheckInfo(ctx_, healthCheckInfoId_, opt)) {
    logger_.Warnf("UpdateNextCheckTimeErr", log::Error(err), log::Time("NextCheckTime", next));
  }
  arm(interval);
  logger_.Infof("NextHealthCheckTime", log::Time("Time", next));
}

// ---- one check time ----

clienterror::Error SyncHealthMonitorImpl::doCheck() {
  auto list = deps_.mappings->ListSyncMapping(ctx_);
  if (!list) return list.error();
  refreshSyncMappingsToCheck(*list);
  std::set<std::string> toCheck;
  {
    std::lock_guard l(stateMu_);
    toCheck = syncMappingsToCheck_;
  }
  logger_.Infof("DoCheckStart", log::Strings("MappingsToCheck", IdList(toCheck)));
  for (const auto& id : toCheck) {
    if (ctx_.IsDone()) break;
    checkSyncMapping(id);
  }
  logger_.Infof("DoCheckEnd");
  return {};
}

void SyncHealthMonitorImpl::refreshSyncMappingsToCheck(const std::vector<entity::SyncMapping>& list) {
  std::set<std::string> current;
  for (auto m : list) current.insert(m.GetID());
  {
    std::lock_guard l(stateMu_);
    std::set<std::string> still;
    for (const auto& id : syncMappingsChecked_) {
      if (current.contains(id)) still.insert(id);
    }
    if (still.size() == current.size()) {
      logger_.Infof("NewHealthCheckTurn");
      syncMappingsChecked_.clear();
      syncMappingsToCheck_ = current;
    } else {
      syncMappingsChecked_ = still;
      syncMappingsToCheck_.clear();
      for (const auto& id : current) {
        if (!still.contains(id)) syncMappingsToCheck_.insert(id);
      }
    }
  }
  updateCheckedProgress();
}

void SyncHealthMonitorImpl::checkSyncMapping(const std::string& id) {
  const auto log = logger_.With(log::String("SyncMappingID", id));
  auto m = deps_.mappings->GetSyncMapping(ctx_, id);
  if (!m) {
    log.Warnf("GetSyncMappingFailed", log::Error(m.error()));
    return;
  }
  auto full = isDriveQuotaExhausted(m->DriveID);
  // A stop cut the quota read short: that is no answer to skip the mapping on.
  if (ctx_.IsDone()) return;
  if (!full || *full || m->State != entity::kStateCompleted) {
    log.Infof("SkipHealthCheck", log::Bool("QuotaExhausted", full.value_or(false)), log::String("State", m->State),
              log::Error(full ? clienterror::Error() : full.error()));
    {
      std::lock_guard l(stateMu_);
      syncMappingsChecked_.insert(id);
    }
    updateCheckedProgress();
    return;
  }
  auto engine = deps_.mappings->GetSyncEngine(id);
  if (!engine) {
    log.Errorf("GetSyncEngineFailed", log::Error(engine.error()));
    return;
  }
  const healthchecker::SnapshotSet snaps = (*engine)->Snapshots();
  std::shared_ptr<healthchecker::HealthChecker> hc =
      healthchecker::NewHealthChecker(ctx_, *m, {entity::TaskType(std::string(entity::kTaskTypeFile))}, deps_.taskRepo,
                                      snaps, deps_.checkerFactory, logger_);
  {
    std::lock_guard l(lock_);
    runningHealthChecker_ = hc;
  }
  log.Infof("DoCheck");
  hc->StartCheck(ctx_);

  auto timeout = runtime::WithCancel(ctx_);
  runtime::Thread timer("hm-timeout", [this, tctx = timeout.ctx, id] { startInterruptTimer(tctx, id); });
  const bool finished = hc->Wait();
  timeout.cancel();
  timer.Join();

  if (!finished) {
    {
      std::lock_guard l(lock_);
      if (runningHealthChecker_ == hc) runningHealthChecker_.reset();
    }
    log.Infof("DoCheckInterrupted");
    return;
  }
  const bool unhealthy = hc->IsUnhealthy();
  {
    std::lock_guard l(lock_);
    if (runningHealthChecker_ == hc) runningHealthChecker_.reset();
  }
  std::uint8_t count = 0;
  {
    std::lock_guard l(stateMu_);
    if (unhealthy) {
      auto& c = unhealthyMappings_[id];
      if (c < UINT8_MAX) ++c;
      count = c;
    } else {
      unhealthyMappings_.erase(id);
    }
  }
  log.Infof("DoCheckFinished", log::Bool("IsUnHealthy", unhealthy), log::Uint8("UnhealthyCnt", count));
  if (count > kRepairAfterUnhealthy) {
    if (auto err = repairSyncMapping(id)) {
      // The count stays, so the next unhealthy verdict repairs again.
      log.Errorf("RepairSyncMappingFailed", log::Error(err));
    } else {
      log.Infof("RepairSyncMappingFinished");
      std::lock_guard l(stateMu_);
      unhealthyMappings_.erase(id);
    }
  }
  {
    std::lock_guard l(stateMu_);
    syncMappingsChecked_.insert(id);
  }
  updateCheckedProgress();
}

clienterror::Result<bool> SyncHealthMonitorImpl::isDriveQuotaExhausted(const std::string& driveID) {
  auto d = deps_.drives->GetDrive(ctx_, driveID);
  if (!d) {
    logger_.Warnf("GetDriveFailed", log::Error(d.error()), log::String("DriveID", driveID));
    return std::unexpected(d.error());
  }
  if (d->TotalSize == -1) return false;
  if (d->TotalSize - d->UsedSize < kDriveQuotaMargin) {
    logger_.Infof("DriveQuotaExhausted", log::String("DriveID", driveID), log::Int64("TotalSize", d->TotalSize),
                  log::Int64("UsedSize", d->UsedSize));
    return true;
  }
  return false;
}

clienterror::Error SyncHealthMonitorImpl::repairSyncMapping(const std::string& id) {
  auto engine = deps_.mappings->GetSyncEngine(id);
  if (!engine) return engine.error();
  (*engine)->Pause();
  // A failed clear leaves the engine paused: resuming it on half-cleared
  // data would sync from a state nobody trusts.
  if (auto err = (*engine)->ClearData(ctx_)) return err;
  return (*engine)->Resume();
}

void SyncHealthMonitorImpl::startInterruptTimer(const runtime::Context& ctx, const std::string& id) {
  try {
    logger_.Infof("StartInterruptTimer", log::String("SyncMappingID", id),
                  log::Float64("Timeout", std::chrono::duration<double, std::ratio<60>>(kHealthCheckTimeout).count()));
    runtime::Channel<bool> due(1);
    auto t = runtime::Timer::Once(ctx.ClockPtr(), kHealthCheckTimeout, [due]() mutable { (void)due.TrySend(true); });
    bool timedOut = false;
    runtime::Select sel;
    sel.Done(ctx, [] {}).Receive(due, [&](std::expected<bool, runtime::ChanError> r) { timedOut = r.has_value(); });
    sel.Wait();
    t.Stop();
    if (!timedOut || ctx.IsDone()) return;
    logger_.Infof("DoCheckTimeout", log::String("SyncMappingID", id));
    InterruptCheck(id);
  } catch (...) {
    logger_.Errorf("InterruptTimerPanic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", CaughtError(std::current_exception())));
  }
}

void SyncHealthMonitorImpl::InterruptCheck(const std::string& mappingID) {
  std::lock_guard l(lock_);
  if (!runningHealthChecker_ || runningHealthChecker_->GetSyncMappingID() != mappingID) return;
  runningHealthChecker_->InterruptCheck(ctx_);
  runningHealthChecker_.reset();
  logger_.Infof("InterruptHealthCheck", log::String("SyncMappingID", mappingID));
}

void SyncHealthMonitorImpl::updateCheckedProgress() {
  std::vector<std::string> checked;
  std::map<std::string, std::uint8_t> counts;
  {
    std::lock_guard l(stateMu_);
    checked = IdList(syncMappingsChecked_);
    counts = unhealthyMappings_;
  }
  repo::UpdateHealthCheckInfoOpt opt;
  opt.SetSyncMappingsChecked(checked);
  opt.SetUnhealthyMappings(counts);
  if (auto err = deps_.infoRepo->UpdateHealthCheckInfo(ctx_, healthCheckInfoId_, opt)) {
    logger_.Warnf("UpdateCheckedProgressErr", log::Error(err), log::Strings("SyncMappingsChecked", checked));
  }
}

std::set<std::string> SyncHealthMonitorImpl::CheckedForTest() const {
  std::lock_guard l(stateMu_);
  return syncMappingsChecked_;
}

std::map<std::string, std::uint8_t> SyncHealthMonitorImpl::UnhealthyForTest() const {
  std::lock_guard l(stateMu_);
  return unhealthyMappings_;
}

}  // namespace sylvane::service
