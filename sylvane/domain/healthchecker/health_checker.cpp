/*
 * Builds a mapping's checkers, runs them as one bundle and folds their answers into two flags. The
 * HealthCheckerImpl constructor asks the factory for a checker per kind; for the file kind the
 * factory finds or inserts the mapping's check task, then puts a filter, a scanner and a file
 * checker around it. StartCheck comes next and Wait last, since it is Wait that stores both flags.
 * Progress flows the other way, from the file checker through a callback into the task store.
 */
#include "sylvane/domain/healthchecker/health_checker.h"

#include <utility>

#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/domain/ignorematcher/filter.h"
#include "sylvane/domain/scanner/combined/combine_file_scanner.h"
#include "sylvane/domain/syncengine/sync_engine.h"
#include "sylvane/domain/watcher/local/stat_id_generator.h"

namespace sylvane::healthchecker {

namespace {

// The file checker as a Checker of the bundle.
class FileCheckerAdapter final : public Checker {
 public:
  // Shares ownership of the file checker. The pointer must not be null, because the methods below
  // forward to it without a check.
  explicit FileCheckerAdapter(std::shared_ptr<filechecker::FileChecker> c) : c_(std::move(c)) {}
  std::string GetID() const override { return c_->GetID(); }
  clienterror::Error Start() override { return c_->Start(); }
  clienterror::Error Stop() override { return c_->Stop(); }
  bool Unhealthy() const override { return c_->Unhealthy(); }
  bool Wait() override { return c_->Wait(); }

 private:
  std::shared_ptr<filechecker::FileChecker> c_;
};

// Drops the mapped values and keeps the keys, as the filter settings take plain sets of strings.
// An empty map gives an empty set.
ignorematcher::StringSet KeysOf(const entity::StringSet& set) {
  ignorematcher::StringSet out;
  for (const auto& [k, _] : set) out.insert(k);
  return out;
}

std::shared_ptr<const ignorematcher::FilterMatcher> CreateFilter(const CheckerFactoryDeps& deps,
                                                                 const entity::SyncMapping& m,
                                                                 const log::Logger& logger) {
  auto policy = ignorematcher::NewFilterPolicy(deps.domainID, deps.userID, deps.maxPathDepth);
  // A mapping without a SyncConfig skips this block and is filtered by the policy just as
  // NewFilterPolicy made it.
  if (m.SyncConfig) {
    // Only the filter settings: speeds and worker counts mean nothing here.
    syncengine::SyncEngineConfig cfg;
    cfg.IncludeExtMap = KeysOf(m.SyncConfig->IncludeFileExtMap);
    cfg.IncludeCategoryMap = KeysOf(m.SyncConfig->IncludeFileCategoryMap);
    cfg.ExcludeExtMap = KeysOf(m.SyncConfig->ExcludeFileExtMap);
    cfg.ExcludeCategoryMap = KeysOf(m.SyncConfig->ExcludeFileCategoryMap);
    cfg.SyncFileMinSize = m.SyncConfig->SyncFileMinSize;
    cfg.SyncFileMaxSize = m.SyncConfig->SyncFileMaxSize;
    // An error here is logged and does not end the check: the matcher below is still built from
    // the policy as it stands after the call.
    if (auto err = cfg.ApplyConfigToFilterPolicy(*policy)) {
      logger.Warnf("ApplyConfigToFilterPolicyErr", log::Error(err));
    }
  }
  return ignorematcher::NewFilterMatcherImpl(policy);
}

}  // namespace

// ---- HealthCheckerImpl ----

HealthCheckerImpl::HealthCheckerImpl(const runtime::Context& ctx, entity::SyncMapping mapping,
                                     const std::vector<entity::TaskType>& kinds,
                                     std::shared_ptr<repo::CheckTaskRepo> taskRepo, const SnapshotSet& snapshots,
                                     std::shared_ptr<CheckerFactory> factory, const log::Logger& logger)
    : life_(runtime::WithCancel(ctx)),
      syncMappingID_(mapping.GetID()),
      taskRepo_(std::move(taskRepo)),
      factory_(std::move(factory)) {
  // Set before the loop because the checkers get logger_, not the caller's logger, so their lines
  // carry the mapping's id as well.
  logger_ = logger.With(log::String("SyncMappingID", syncMappingID_));
  for (const auto& kind : kinds) {
    // Checkers run on life_.ctx rather than ctx, which lets the destructor's cancel reach them.
    // The mapping is copied on each pass and must not be moved from, as the next kind needs it
    // whole. A null factory makes each kind fail like an unknown one.
    auto c = factory_ ? factory_->GetChecker(life_.ctx, mapping, snapshots, kind, logger_)
                      : clienterror::Result<std::shared_ptr<Checker>>(std::unexpected(ErrInvalidTaskType));
    if (!c) {
      logger_.Warnf("GetCheckerFailed", log::Error(c.error()), log::String("CheckTaskTask", kind.String()));
      // The list may end up shorter than kinds. With two kinds and one failure it holds one
      // checker, and Wait measures against that one.
      continue;
    }
    logger_.Infof("CreateNewChecker", log::String("TaskID", (*c)->GetID()),
                  log::String("CheckTaskTask", kind.String()));
    checkerList_.push_back(std::move(*c));
  }
}

// Cancels the context the checkers were built on and returns without waiting for them.
HealthCheckerImpl::~HealthCheckerImpl() { life_.cancel(); }

void HealthCheckerImpl::StartCheck(const runtime::Context&) {
  for (const auto& c : checkerList_) {
    // A checker that fails to start stays in the list, and the others are still started. Wait will
    // ask it like the rest.
    if (auto err = c->Start()) {
      logger_.Warnf("StartCheckerFailed", log::Error(err), log::String("CheckerID", c->GetID()));
    }
  }
}

void HealthCheckerImpl::InterruptCheck(const runtime::Context&) {
  logger_.Infof("InterruptCheck");
  // The list is fixed once the constructor is done, so this loop needs no lock beside a Wait on
  // another thread. Errors are dropped so that one failed Stop does not keep the remaining
  // checkers running.
  for (const auto& c : checkerList_) (void)c->Stop();
}

bool HealthCheckerImpl::Wait() {
  logger_.Infof("StartWaitCheckers", log::Int64("Num", static_cast<std::int64_t>(checkerList_.size())));
  std::size_t finished = 0;
  for (const auto& c : checkerList_) {
    // Waits in list order, so the call lasts until the slowest checker has ended.
    if (c->Wait()) ++finished;
    // Asked after the checker's own Wait, when its verdict is settled, and also for a checker that
    // was cut short. The flag is only ever raised, so a healthy checker later in the list cannot
    // clear it.
    if (c->Unhealthy()) isUnhealthy_.store(true);
  }
  // With two checkers and one cut short this is 1 == 2, so false. An empty bundle gives 0 == 0 and
  // counts as finished.
  isFinished_.store(finished == checkerList_.size());
  logger_.Infof("WaitCheckersEnd", log::Bool("IsFinished", isFinished_.load()));
  return isFinished_.load();
}

std::shared_ptr<HealthCheckerImpl> NewHealthChecker(const runtime::Context& ctx, entity::SyncMapping mapping,
                                                    const std::vector<entity::TaskType>& kinds,
                                                    std::shared_ptr<repo::CheckTaskRepo> taskRepo,
                                                    const SnapshotSet& snapshots,
                                                    std::shared_ptr<CheckerFactory> factory,
                                                    const log::Logger& logger) {
  return std::make_shared<HealthCheckerImpl>(ctx, std::move(mapping), kinds, std::move(taskRepo), snapshots,
                                             std::move(factory), logger);
}

// ---- CheckerFactoryImpl ----

std::string FileCheckParamOf(entity::SyncMapping& mapping) {
  filechecker::FileCheckerParam p;
  // The compare is exact, so case matters: "backup" selects kCheckModeSubOfCloud, while "fullsync"
  // and even "Backup" fall through to kCheckModeSame.
  p.CheckMode = mapping.SyncMode.String() == entity::kSyncModeBackup ? filechecker::kCheckModeSubOfCloud
                                                                     : filechecker::kCheckModeSame;
  p.DriveID = mapping.DriveID;
  p.FileID = mapping.SyncRootID;
  p.LocalPath = mapping.LocalPath;
  return p.String();
}

// The mapping arrives by value, so the non-const reference handed on to createFileChecker points
// at this copy and not at the caller's object.
clienterror::Result<std::shared_ptr<Checker>> CheckerFactoryImpl::GetChecker(const runtime::Context& ctx,
                                                                             entity::SyncMapping mapping,
                                                                             const SnapshotSet& snapshots,
                                                                             const entity::TaskType& kind,
                                                                             const log::Logger& logger) {
  // "snapshot" is a named kind without a checker: answered like any unknown.
  if (kind.String() == entity::kTaskTypeFile) return createFileChecker(ctx, mapping, snapshots, kind, logger);
  return std::unexpected(clienterror::Error(ErrInvalidTaskType));
}

clienterror::Result<std::shared_ptr<Checker>> CheckerFactoryImpl::createFileChecker(const runtime::Context& ctx,
                                                                                    entity::SyncMapping& mapping,
                                                                                    const SnapshotSet& snapshots,
                                                                                    const entity::TaskType& kind,
                                                                                    const log::Logger& logger) {
  const std::string id = mapping.GetID();
  repo::ListTaskOpt opt;
  opt.SetSyncMappingID(id);
  opt.SetTaskType(kind);
  // Newest first with a limit of one: if the store holds several tasks for this mapping and kind,
  // the last updated one is taken up.
  opt.SetOrderBy("updated_at desc");
  opt.SetLimit(1);
  SYLVANE_TRY(auto tasks, deps_.taskRepo->ListCheckTask(ctx, opt));

  entity::CheckTask task;
  if (!tasks.empty()) {
    // As stored: an unfinished check carries its progress and counters on.
    task = std::move(tasks.front());
  } else {
    task.SyncMappingID = id;
    task.Type = kind;
    task.State = entity::TaskState::Processing;
    // Computed for a new task alone; a found task keeps the Param it was stored with.
    task.Param = FileCheckParamOf(mapping);
    // Must come before the checker is built, since the checker's id is the stored task's id and
    // later updates address the row by it.
    if (auto err = deps_.taskRepo->InsertCheckTask(ctx, task)) return std::unexpected(err);
  }

  // Scanner and checker share this one filter, so both judge a path by the same rules.
  auto filter = CreateFilter(deps_, mapping, logger);
  // Ids only need to be unique within this one check.
  auto ids =
      std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("checker", 0));
  auto scanner = std::make_shared<scanner::CombineFileScanner>(ctx, nullptr, nullptr, deps_.lister,
                                                               kCheckScannerWorkers, filter, ids, logger);

  filechecker::FileCheckerDeps fd;
  fd.drive = deps_.drive;
  fd.scanner = scanner;
  fd.filter = filter;
  fd.lsnp = snapshots.LocalSnapshot;
  fd.rsnp = snapshots.RemoteSnapshot;
  fd.logger = logger;
  fd.clock = deps_.clock;
  fd.limits = deps_.limits;
  SYLVANE_TRY(auto checker, filechecker::NewFileChecker(ctx, std::move(fd), task));

  // Held weakly so the callback does not keep the store alive. Once the owners are gone, lock()
  // gives null and the update is dropped.
  std::weak_ptr<repo::CheckTaskRepo> weakRepo = deps_.taskRepo;
  // Set before the checker is handed out, so no Start can run ahead of it.
  checker->SetUpdateTaskCallback(
      [weakRepo, logger](std::uint32_t taskID, const std::vector<repo::UpdateTaskOptFunc>& opts) {
        auto repo = weakRepo.lock();
        if (!repo) return;
        repo::UpdateTaskOpt o;
        // Folds the options, in the order given, into a single update of the row.
        for (const auto& f : opts) f(o);
        // Never cut short: the progress of a stopped check must reach the store.
        if (auto err = repo->UpdateCheckTask(runtime::Context::Background(), taskID, o)) {
          logger.Errorf("UpdateCheckTaskFailed", log::Error(err), log::Uint32("TaskID", taskID));
        }
      });
  return std::shared_ptr<Checker>(std::make_shared<FileCheckerAdapter>(std::move(checker)));
}

}  // namespace sylvane::healthchecker
