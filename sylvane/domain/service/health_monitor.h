#pragma once

// The per-user scheduler of consistency checks. At random check times (3 to
// 5 days apart by default; 1 to 5 hours after a start that finds the stored
// time overdue or close) it goes through the user's mappings one by one and
// checks, with a health checker, those not yet checked in the current turn
// whose engine is idle ("Completed") and whose drive has room. A check is
// cut off after 300 s and interrupted by any state change of its engine; an
// unfinished check resumes from its stored progress at the next check time.
// A mapping found unhealthy twice in a row is repaired: its engine is
// paused, its snapshots and change cursor are cleared, and it is resumed.
// The schedule, the turn and the counts live in the check-info row, so a
// restart carries them on.
//
// Threads: one monitor thread runs every check of the user; a time-out
// thread runs beside each check. InterruptCheck and Stop are safe from any
// thread at any time (Stop does not wait); destruction stops and joins.
// The monitor never calls an engine, the mappings or a checker while
// holding its lock, so an engine callback that interrupts cannot deadlock.
//
//   SYLVANE_TRY(auto m, SyncHealthMonitorImpl::New(ctx, deps));
//   m->Start();  ...  m->InterruptCheck(id);  ...  m->Stop();

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/runtime/timer.h"
#include "sylvane/domain/entity/sync_mapping.h"
#include "sylvane/domain/healthchecker/health_checker.h"
#include "sylvane/domain/repo/health_repo.h"

namespace sylvane::service {

// What the monitor does with one mapping's running engine. Thread-safe.
class MonitoredEngine {
 public:
  virtual ~MonitoredEngine() = default;
  virtual healthchecker::SnapshotSet Snapshots() = 0;
  virtual void Pause() = 0;
  // Clears the local snapshot, the remote snapshot and the change cursor.
  virtual clienterror::Error ClearData(const runtime::Context& ctx) = 0;
  virtual clienterror::Error Resume() = 0;
};

// What the monitor needs of the user's mappings. Thread-safe.
class MonitoredMappings {
 public:
  virtual ~MonitoredMappings() = default;
  // Every stored mapping with its current state.
  virtual clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context& ctx) = 0;
  virtual clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context& ctx,
                                                                  const std::string& id) = 0;
  // The running engine; an error when none runs.
  virtual clienterror::Result<std::shared_ptr<MonitoredEngine>> GetSyncEngine(const std::string& id) = 0;
};

struct DriveQuota {
  std::int64_t TotalSize = 0;  // -1: no limit
  std::int64_t UsedSize = 0;
};

// The user's drives' quota. Thread-safe.
class DriveQuotaSource {
 public:
  virtual ~DriveQuotaSource() = default;
  virtual clienterror::Result<DriveQuota> GetDrive(const runtime::Context& ctx, const std::string& driveID) = 0;
};

// The four settings, read again each time they are needed; a zero takes
// its default, and a maximum not above its minimum is three times it.
struct HealthMonitorTimings {
  runtime::Duration MinCheckInterval{};
  runtime::Duration MaxCheckInterval{};
  runtime::Duration MinFirstCheckDelay{};
  runtime::Duration MaxFirstCheckDelay{};
};
HealthMonitorTimings NormalizedTimings(HealthMonitorTimings t);

inline constexpr auto kDefaultMinCheckInterval = std::chrono::seconds(259200);
inline constexpr auto kDefaultMaxCheckInterval = std::chrono::seconds(432000);
inline constexpr auto kDefaultMinFirstCheckDelay = std::chrono::seconds(3600);
inline constexpr auto kDefaultMaxFirstCheckDelay = std::chrono::seconds(18000);
// A check of one mapping is cut off after this.
inline constexpr auto kHealthCheckTimeout = std::chrono::seconds(300);
// A drive with less room than this counts as full.
inline constexpr std::int64_t kDriveQuotaMargin = 10485760;
// A mapping is repaired when its consecutive unhealthy verdicts exceed this.
inline constexpr std::uint8_t kRepairAfterUnhealthy = 1;

// A whole number drawn uniformly from [0, n); n is at least 1.
using UniformDraw = std::function<std::uint64_t(std::uint64_t n)>;
// From the system's random source.
UniformDraw SystemUniformDraw();

// min + k seconds, k uniform in [0, n) with n the whole seconds between the
// two (at least 1): from min inclusive to max exclusive.
runtime::Duration RandomDurationBetween(runtime::Duration min, runtime::Duration max, const UniformDraw& draw);

struct SyncHealthMonitorDeps {
  std::shared_ptr<MonitoredMappings> mappings;
  std::shared_ptr<DriveQuotaSource> drives;
  std::shared_ptr<repo::CheckTaskRepo> taskRepo;
  std::shared_ptr<repo::HealthCheckInfoRepo> infoRepo;
  std::shared_ptr<healthchecker::CheckerFactory> checkerFactory;
  std::function<HealthMonitorTimings()> timings;  // empty: the defaults
  UniformDraw draw;                               // empty: the system's
  log::Logger logger;
};

class SyncHealthMonitorImpl {
 public:
  // Loads or creates the check-info row and arms the timer (the time runs
  // from here). Fails, logging "InitSyncHealthMonitorErr", when the row
  // cannot be read or inserted. The clock is the context's.
  static clienterror::Result<std::shared_ptr<SyncHealthMonitorImpl>> New(const runtime::Context& parent,
                                                                         SyncHealthMonitorDeps deps);
  ~SyncHealthMonitorImpl();
  SyncHealthMonitorImpl(const SyncHealthMonitorImpl&) = delete;
  SyncHealthMonitorImpl& operator=(const SyncHealthMonitorImpl&) = delete;

  // Starts the monitor thread once.
  void Start();
  // Cancels; a running check ends through its cancelled context and the
  // thread ends when it next waits. Does not wait.
  void Stop();
  // Interrupts the running check if it checks this mapping.
  void InterruptCheck(const std::string& mappingID);

  // For tests and logs: the state the monitor thread keeps.
  std::set<std::string> CheckedForTest() const;
  std::map<std::string, std::uint8_t> UnhealthyForTest() const;

 private:
  SyncHealthMonitorImpl(const runtime::Context& parent, SyncHealthMonitorDeps deps);

  clienterror::Error init();
  HealthMonitorTimings timings() const;
  void arm(runtime::Duration d);
  void run();
  void updateLastCheckTime();
  void updateNextCheckTime();
  clienterror::Error doCheck();
  void refreshSyncMappingsToCheck(const std::vector<entity::SyncMapping>& list);
  void checkSyncMapping(const std::string& id);
  clienterror::Result<bool> isDriveQuotaExhausted(const std::string& driveID);
  clienterror::Error repairSyncMapping(const std::string& id);
  void startInterruptTimer(const runtime::Context& ctx, const std::string& id);
  void updateCheckedProgress();

  runtime::CancelableContext life_;
  runtime::Context& ctx_ = life_.ctx;
  SyncHealthMonitorDeps deps_;
  log::Logger logger_;
  std::uint32_t healthCheckInfoId_ = 0;

  // The monitor thread's own (guarded by stateMu_ only for the test views).
  mutable std::mutex stateMu_;
  std::set<std::string> syncMappingsToCheck_;
  std::set<std::string> syncMappingsChecked_;
  std::map<std::string, std::uint8_t> unhealthyMappings_;

  runtime::Channel<bool> fire_{1};
  runtime::Timer nextCheckTimer_;

  std::mutex lock_;  // guards runningHealthChecker_ only
  std::shared_ptr<healthchecker::HealthChecker> runningHealthChecker_;

  std::once_flag started_;
  runtime::Thread thread_;  // last: runs over every member above
};

}  // namespace sylvane::service
