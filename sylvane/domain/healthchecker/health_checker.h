#pragma once

// The checks of one mapping for the health monitor. A HealthChecker bundles
// one Checker per requested kind, starts them, stops them on request, waits
// for them and answers two questions: did every checker run to its end, and
// did any find the mapping unhealthy. CheckerFactoryImpl builds the "file"
// checker from the mapping's persistent check task (found, or created with
// the mapping's parameters), so an unfinished check resumes where it was.
//
// Threads: the monitor's thread builds a HealthChecker, calls StartCheck and
// Wait and then IsUnhealthy; InterruptCheck may come from any thread while
// Wait blocks. Checker and CheckerFactory implementations must be
// thread-safe in Stop (any thread) and GetChecker (one caller at a time).
//
//   auto hc = NewHealthChecker(ctx, mapping, {"file"}, repo, snaps, factory, log);
//   hc->StartCheck(ctx);
//   if (hc->Wait()) bad = hc->IsUnhealthy();

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/entity/sync_mapping.h"
#include "sylvane/domain/healthchecker/file_checker/file_checker.h"
#include "sylvane/domain/repo/health_repo.h"

namespace sylvane::vesk {
class Vesk;
}

namespace sylvane::healthchecker {

// A check kind without a checker.
SYLVANE_ERROR_CODE(ErrInvalidTaskType);

// The running engine's snapshots, read while the engine goes on; the
// checkers never own or change them. Either may be null.
struct SnapshotSet {
  filechecker::LocalSnapshotPtr LocalSnapshot;
  filechecker::RemoteSnapshotPtr RemoteSnapshot;
};

class Checker {
 public:
  virtual ~Checker() = default;
  virtual std::string GetID() const = 0;
  virtual clienterror::Error Start() = 0;
  // Does not wait; any thread, more than once.
  virtual clienterror::Error Stop() = 0;
  virtual bool Unhealthy() const = 0;
  // Blocks until the checker has ended; true when it ran to its end.
  virtual bool Wait() = 0;
};

class CheckerFactory {
 public:
  virtual ~CheckerFactory() = default;
  virtual clienterror::Result<std::shared_ptr<Checker>> GetChecker(const runtime::Context& ctx,
                                                                   entity::SyncMapping mapping,
                                                                   const SnapshotSet& snapshots,
                                                                   const entity::TaskType& kind,
                                                                   const log::Logger& logger) = 0;
};

class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  virtual const std::string& GetSyncMappingID() const = 0;
  // Stops every checker; does not wait. Any thread.
  virtual void InterruptCheck(const runtime::Context& ctx) = 0;
  // Valid after Wait returned.
  virtual bool IsUnhealthy() const = 0;
  virtual void StartCheck(const runtime::Context& ctx) = 0;
  virtual bool Wait() = 0;
};

class HealthCheckerImpl final : public HealthChecker {
 public:
  HealthCheckerImpl(const runtime::Context& ctx, entity::SyncMapping mapping,
                    const std::vector<entity::TaskType>& kinds, std::shared_ptr<repo::CheckTaskRepo> taskRepo,
                    const SnapshotSet& snapshots, std::shared_ptr<CheckerFactory> factory, const log::Logger& logger);
  ~HealthCheckerImpl() override;
  HealthCheckerImpl(const HealthCheckerImpl&) = delete;
  HealthCheckerImpl& operator=(const HealthCheckerImpl&) = delete;

  const std::string& GetSyncMappingID() const override { return syncMappingID_; }
  void InterruptCheck(const runtime::Context& ctx) override;
  bool IsUnhealthy() const override { return isUnhealthy_.load(); }
  void StartCheck(const runtime::Context& ctx) override;
  bool Wait() override;

  std::size_t CheckerCount() const { return checkerList_.size(); }

 private:
  runtime::CancelableContext life_;
  log::Logger logger_;
  std::string syncMappingID_;
  std::shared_ptr<repo::CheckTaskRepo> taskRepo_;
  std::shared_ptr<CheckerFactory> factory_;
  std::vector<std::shared_ptr<Checker>> checkerList_;  // fixed after construction
  std::atomic<bool> isFinished_{false};
  std::atomic<bool> isUnhealthy_{false};
};

// Never fails: a kind whose checker cannot be built is logged and left out.
std::shared_ptr<HealthCheckerImpl> NewHealthChecker(const runtime::Context& ctx, entity::SyncMapping mapping,
                                                    const std::vector<entity::TaskType>& kinds,
                                                    std::shared_ptr<repo::CheckTaskRepo> taskRepo,
                                                    const SnapshotSet& snapshots,
                                                    std::shared_ptr<CheckerFactory> factory, const log::Logger& logger);

// What the file checkers of one user are built from. `lister` lists cloud
// folders for the scanner, `drive` answers folder sizes and revisions.
// `clock` and `limits` may be empty (the system clock, the defaults);
// `maxPathDepth` too (the filter's default depth).
struct CheckerFactoryDeps {
  std::shared_ptr<vesk::Vesk> lister;
  std::shared_ptr<filechecker::CheckDrive> drive;
  std::shared_ptr<repo::CheckTaskRepo> taskRepo;
  std::string domainID, userID;
  std::shared_ptr<runtime::Clock> clock;
  filechecker::SplitLimitsSource limits;
  ignorematcher::MaxFilePathDepthFunc maxPathDepth;
};

// Scanner threads of one file check: it runs beside live syncing.
inline constexpr std::int32_t kCheckScannerWorkers = 3;

class CheckerFactoryImpl final : public CheckerFactory {
 public:
  explicit CheckerFactoryImpl(CheckerFactoryDeps deps) : deps_(std::move(deps)) {}

  clienterror::Result<std::shared_ptr<Checker>> GetChecker(const runtime::Context& ctx, entity::SyncMapping mapping,
                                                           const SnapshotSet& snapshots, const entity::TaskType& kind,
                                                           const log::Logger& logger) override;

 private:
  clienterror::Result<std::shared_ptr<Checker>> createFileChecker(const runtime::Context& ctx,
                                                                  entity::SyncMapping& mapping,
                                                                  const SnapshotSet& snapshots,
                                                                  const entity::TaskType& kind,
                                                                  const log::Logger& logger);

  CheckerFactoryDeps deps_;
};

// The Param text of a new check task for the mapping.
std::string FileCheckParamOf(entity::SyncMapping& mapping);

}  // namespace sylvane::healthchecker
