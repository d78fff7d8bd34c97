#include "sylvane/domain/syncengine/sync_engine.h"

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/domain/syncengine/components/base_components.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncengine/components/transient_stop.h"
#include "sylvane/domain/watcher/cloud/vesk_file_watcher.h"
#include "sylvane/domain/watcher/local/watcher.h"

namespace sylvane::syncengine {

using components::TransferAction;

const clienterror::Error ErrSyncByTurnPanic = clienterror::Plain("SyncByTurnPanic");

namespace {

std::string EngineJoinSet(const ignorematcher::StringSet& s) {
  std::string out;
  for (const auto& v : s) {
    if (!out.empty()) out += "|";
    out += v;
  }
  return out;
}

template <class T>
log::Field EngineOptionalInt(const char* key, const std::optional<T>& v) {
  if (!v) return log::Any(key, nullptr);
  return log::Int64(key, static_cast<std::int64_t>(*v));
}

log::Field EngineOptionalSet(const char* key, const std::optional<ignorematcher::StringSet>& v) {
  if (!v) return log::Any(key, nullptr);
  return log::String(key, EngineJoinSet(*v));
}

bool IsNotExistError(const clienterror::Error& err) {
  for (clienterror::Error e = err; e; e = e.Unwrap()) {
    const std::string text = e.Text();
    if (text.find(std::generic_category().message(ENOENT)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

clienterror::Error TranslateComponentsError(const clienterror::Error& err) {
  if (err.Is(watcher::ErrCloudRootFileNotExist) || err.Is(components::ErrSyncRootPathRemoved))
    return components::ErrSyncRootPathRemoved;
  if (err.Is(watcher::ErrLocalRootPathNotExist)) return components::ErrLocalRootPathRemoved;
  if (err.Is(watcher::ErrCloudRootFileNoPermission) || err.Is(components::ErrCloudRootPathNoPermission))
    return components::ErrCloudRootPathNoPermission;
  if (IsNotExistError(err)) return components::ErrLocalRootPathRemoved;
  return err;
}

clienterror::Error SyncEngineConfig::ApplyConfigToFilterPolicy(ignorematcher::FilterPolicy& policy) const {
  if (IncludeExtMap) policy.SetIncludeExtMap(*IncludeExtMap);
  if (IncludeCategoryMap) policy.SetIncludeCategoryMap(*IncludeCategoryMap);
  if (ExcludeExtMap) policy.SetExcludeExtMap(*ExcludeExtMap);
  if (ExcludeCategoryMap) policy.SetExcludeCategoryMap(*ExcludeCategoryMap);
  if (SyncFileMinSize && SyncFileMaxSize) return policy.SetSizeRange(*SyncFileMinSize, *SyncFileMaxSize);
  return {};
}

BaseSyncEngine::BaseSyncEngine(const runtime::Context& parent, std::string mode, std::string dbDir,
                               std::string rootPath, std::string driveID, EngineRecord record)
    : life_(runtime::WithCancel(parent)), state_(life_.ctx) {
  logger_ = record.logger.With(log::String("SyncRootID", record.syncRootID), log::String("SyncRootPath", rootPath));
  filterPolicy_ = ignorematcher::NewFilterPolicy(record.domainID, record.userID);
  // A hard-linked file syncs under the first name the engine records; the
  // one-record-per-inode rule of the event handlers keeps its other names
  // out while that one is there. Left to the filter, no name would sync.
  filterPolicy_->SetHardlink(false);
  opt_ = std::make_shared<components::Option>();
  opt_->ctx = ctx_;
  opt_->vesk = record.vesk;
  opt_->rootPath = std::move(rootPath);
  opt_->syncRootID = record.syncRootID;
  opt_->driveID = std::move(driveID);
  opt_->domainID = record.domainID;
  opt_->userID = record.userID;
  opt_->logger = logger_;
  opt_->filterPolicy = filterPolicy_;
  opt_->dbDirPath = std::move(dbDir);
  opt_->idGenerator = record.idGenerator ? std::make_shared<watcher::StatIDGeneratorImpl>(record.idGenerator) : nullptr;
  opt_->EvtBus = record.evtBus;
  opt_->syncMode = std::move(mode);
  opt_->configStore = record.configStore;
  opt_->repoFactory = record.repoFactory;
  if (record.uploadHistoryRepo && record.downloadHistoryRepo)
    opt_->historyRepoSet = components::HistoryRepoSet{record.uploadHistoryRepo, record.downloadHistoryRepo};
  opt_->newTaskManager = std::move(record.newTaskManager);
  opt_->newOperationHandlers = std::move(record.newOperationHandlers);
  opt_->newDeltaNotify = std::move(record.newDeltaNotify);
  newComponents_ = std::move(record.newComponents);
  if (!newComponents_)
    newComponents_ = opt_->syncMode == "backup" ? ComponentsFactory(components::NewBackupComponents)
                                                : ComponentsFactory(components::NewFullSyncComponents);
}

BaseSyncEngine::~BaseSyncEngine() {
  // An engine dropped while running is stopped first; its loop is joined by
  // the thread member.
  requestStop({}, true);
  cancelFunc_();
  pauseable_.Close();
  {
    std::lock_guard l(loopMu_);
    if (loopThread_.Joinable()) loopThread_.Join();
  }
  // Built but never started: nothing else releases them.
  std::lock_guard l(lifecycleMu_);
  if (auto comps = currentComponents()) comps->Stop({});
  setComponents(nullptr);
}

components::ComponentsPtr BaseSyncEngine::currentComponents() const {
  std::lock_guard l(componentsMu_);
  return components_;
}

void BaseSyncEngine::setComponents(components::ComponentsPtr comps) {
  std::lock_guard l(componentsMu_);
  components_ = std::move(comps);
}

clienterror::Error BaseSyncEngine::GetStopReason() const {
  std::lock_guard l(reasonMu_);
  return stopReason_;
}

void BaseSyncEngine::setStopReason(const clienterror::Error& err) {
  std::lock_guard l(reasonMu_);
  stopReason_ = err;
}

void BaseSyncEngine::RegisterSyncStateChangeCallback(SyncStateChangeCallback cb) {
  state_.RegisterSyncCallback(
      [this, cb = std::move(cb)](const runtime::Context&, SyncEngineState pre, SyncEngineState cur) {
        logger_.Infof("StateChangeCallback", log::String("toState", std::string(String(cur))));
        cb(pre, cur, GetStopReason());
      });
}

void BaseSyncEngine::SetSyncByTurnCallback(SyncByTurnCallback cb) {
  std::lock_guard l(turnCbMu_);
  syncByTurnCallback_ = std::move(cb);
}

void BaseSyncEngine::onRemoteEvent(const fsevent::EventPtr& evt) {
  if (auto comps = currentComponents())
    if (auto p = comps->Progress("download")) p->AddProcessedEventCount(1);
  if (!evt || evt->DeltaCursor.empty()) return;
  std::lock_guard l(cursorMu_);
  if (lastDeltaCursor_) {
    lastDeltaCursor_->DeltaCursor = evt->DeltaCursor;
    lastDeltaCursor_->ModifyTime = evt->CloudModifyTime;
  } else {
    lastDeltaCursor_ = entity::RemoteDeltaCursor{opt_->syncRootID, evt->DeltaCursor, evt->CloudModifyTime};
  }
}

void BaseSyncEngine::installCallbacks() {
  opt_->SetRemoteEvtProcessCallback([this](const fsevent::EventPtr& evt) { onRemoteEvent(evt); });
  opt_->SetCompletedCallback([](std::int64_t) {});
  opt_->SetUnCompletedCallback([this] {
    if (state_.GetState() != SyncEngineState::Completed) return;
    if (auto err = state_.Event(kFsmSyncBeginEvt)) logger_.Warnf("UncompletedCallbackErr", log::Error(err));
  });
  // Component threads (watcher readers, handlers, queue pumps) call this:
  // it must not wait for a turn loop that may be waiting for them.
  opt_->SetAbnormalFunc([this](const clienterror::Error& err) {
    logger_.Warnf("AbnormalStop", log::Error(err));
    requestStop(err, false);
  });
}

clienterror::Error BaseSyncEngine::Init() {
  if (!inited_) installCallbacks();
  if (!newComponents_) {
    setStopReason(ErrNoComponentsFactory);
    (void)state_.Event(kFsmSyncAbnormalEvt);
    return ErrNoComponentsFactory;
  }
  // Taken before the watch begins: a root replaced before the first turn
  // that finds changes must not pass for the folder synced.
  if (!opt_->rootIdentity) {
    if (auto id = fs::DirIdentity::Of(opt_->rootPath)) opt_->rootIdentity = *id;
  }
  auto built = newComponents_(opt_);
  if (!built) {
    auto transient = components::TransientStopReason(built.error());
    auto err = transient ? transient : TranslateComponentsError(built.error());
    setStopReason(err);
    (void)state_.Event(kFsmSyncAbnormalEvt);
    return err;
  }
  setComponents(*built);
  if (const int del = enableDelete_.load(); del >= 0) (*built)->SetEnableDeleteOperation(del == 1);
  if (auto tm = (*built)->GetTaskManager()) {
    for (auto action : {TransferAction::Upload, TransferAction::Download}) {
      auto tasks = tm->ListTransferTask(ctx_, action, components::ListTaskOption{{components::kTaskStateFail}});
      if (!tasks) continue;
      for (const auto& t : *tasks) (void)tm->CancelTransferTask(ctx_, action, t.TaskID);
    }
  }
  inited_ = true;
  return {};
}

clienterror::Error BaseSyncEngine::Start() {
  logger_.Infof("TryToStartSyncEngine", log::String("CurState", std::string(String(state_.GetState()))));
  // A stop has cancelled the engine's context for good: a new loop would
  // end before its first turn.
  if (ctx_.IsDone()) {
    logger_.Warnf("SyncEngineEnded", log::String("CurState", std::string(String(state_.GetState()))));
    return ErrSyncEngineEnded;
  }
  if (auto err = state_.Event(kFsmStartEvt)) {
    logger_.Infof("SyncEngineAlreadyStart", log::Error(err));
    return components::ErrSyncEngineAlreadyStarted;
  }
  auto comps = currentComponents();
  clienterror::Error err = comps ? comps->Start() : clienterror::Error(ErrNoComponentsFactory);
  if (err) {
    if (comps) {
      std::lock_guard l(lifecycleMu_);
      comps->Stop(err);
      setComponents(nullptr);
    }
    setStopReason(err);
    (void)state_.Event(kFsmSyncAbnormalEvt);
    return err;
  }
  {
    std::lock_guard l(loopMu_);
    loopStarted_ = true;
  }
  loopThread_ = runtime::Thread("sync-turn-loop", [this] { runLoop(); });
  return {};
}

void BaseSyncEngine::waitLoopEnd() {
  // Never from the loop's own thread: the loop cannot wait for itself.
  if (std::this_thread::get_id() == loopThreadID_.load()) return;
  {
    std::unique_lock l(loopMu_);
    if (!loopStarted_) return;
    loopCv_.wait(l, [this] { return loopEnded_; });
  }
}

void BaseSyncEngine::requestStop(const clienterror::Error& reason, bool wait) {
  if (reason) setStopReason(reason);
  if (auto err = state_.Event(kFsmSyncStoppingEvt)) {
    // Already stopping, stopped or abnormal: a loop that is ending (or has
    // ended) settles everything; an owner's stop still waits for it.
    logger_.Warnf("SyncEngineStopErr", log::Error(err),
                  log::String("CurState", std::string(String(state_.GetState()))));
    if (state_.GetState() == SyncEngineState::Paused) {
      // A paused loop sits at the gate: open it for good so the loop ends
      // and cleans up (its clean-up reports the stop reason, if any).
      cancelFunc_();
      pauseable_.Close();
    }
    if (wait) waitLoopEnd();
    return;
  }
  bool started;
  {
    std::lock_guard l(loopMu_);
    started = loopStarted_;
  }
  cancelFunc_();
  pauseable_.Close();
  if (!started) {
    // No loop to clean up (a stop between Init and Start): do it here.
    {
      std::lock_guard l(lifecycleMu_);
      if (auto comps = currentComponents()) comps->Stop(GetStopReason());
      setComponents(nullptr);
    }
    (void)state_.Event(GetStopReason() ? kFsmSyncAbnormalEvt : kFsmSyncStoppedEvt);
    return;
  }
  if (wait) waitLoopEnd();
}

void BaseSyncEngine::Stop() {
  if (state_.GetState() == SyncEngineState::Paused) {
    if (auto err = Resume()) {
      logger_.Warnf("ResumeErr", log::Error(err), log::String("CurState", std::string(String(state_.GetState()))));
      // A failed resume has ended the loop; let it finish.
      waitLoopEnd();
      return;
    }
  }
  requestStop({}, true);
  if (std::this_thread::get_id() != loopThreadID_.load()) {
    std::lock_guard l(loopMu_);
    if (loopEnded_ && loopThread_.Joinable()) loopThread_.Join();
  }
}

void BaseSyncEngine::EndUnstarted(const clienterror::Error& reason) {
  logger_.Warnf("EndUnstarted", log::Error(reason));
  {
    std::lock_guard l(loopMu_);
    if (loopStarted_) return;
    loopEnded_ = true;
  }
  setStopReason(reason);
  cancelFunc_();
  pauseable_.Close();
  {
    std::lock_guard l(lifecycleMu_);
    if (auto comps = currentComponents()) comps->Stop(reason);
    setComponents(nullptr);
  }
  (void)state_.Event(kFsmSyncAbnormalEvt);
  loopCv_.notify_all();
}

void BaseSyncEngine::AbnormalStop(const clienterror::Error& err) {
  logger_.Warnf("AbnormalStop", log::Error(err));
  // The caller may be a component's own thread, which the loop's clean-up
  // joins: waiting here could wait for ever.
  requestStop(err, false);
}

void BaseSyncEngine::Pause() {
  logger_.Debugf("TryToPause");
  if (!pauseable_.Pause()) {
    logger_.Debugf("SyncEngineIsAlreadyPaused");
    return;
  }
  {
    std::lock_guard l(lifecycleMu_);
    if (auto comps = currentComponents()) comps->Pause();
  }
  (void)state_.Event(kFsmSyncPausedEvt);
  logger_.Debugf("PauseSuccess");
}

clienterror::Error BaseSyncEngine::Resume() {
  logger_.Infof("TryToResume");
  // A stop under way (an abnormal stop of a paused engine) has ended the
  // context: the loop's clean-up settles the state, and a resume here would
  // only put its own failure over the stop's reason.
  if (ctx_.IsDone()) {
    logger_.Warnf("SyncEngineEnded", log::String("CurState", std::string(String(state_.GetState()))));
    return ErrSyncEngineEnded;
  }
  // Never "Completed" straight out of a pause: the resume's scan and turns
  // have still to find what changed meanwhile.
  if (auto err = state_.ResumeNotDone()) {
    logger_.Errorf("ResumeErr", log::Error(err));
    return err;
  }
  clienterror::Error err;
  {
    std::lock_guard l(lifecycleMu_);
    auto comps = currentComponents();
    err = comps ? comps->Resume() : clienterror::Error(ErrNoComponentsFactory);
    if (err && comps) comps->Stop(err);
  }
  if (err) {
    logger_.Errorf("ResumeErr", log::Error(err));
    setStopReason(err);
    (void)state_.Event(kFsmSyncAbnormalEvt);
    // The loop waits at the closed gate: end it so its clean-up runs.
    cancelFunc_();
    pauseable_.Close();
    return err;
  }
  resumedSinceTurn_.store(true);
  (void)pauseable_.Resume();
  logger_.Infof("ResumeSuccess");
  return {};
}

void BaseSyncEngine::ApplyConfig(const SyncEngineConfig* cfg) {
  if (cfg == nullptr) return;
  logger_.Infof("ApplyConfig", EngineOptionalInt("UploadSpeed", cfg->MaxUploadSpeed),
                EngineOptionalInt("DownloadSpeed", cfg->MaxDownloadSpeed),
                EngineOptionalInt("UploadRoutineCnt", cfg->MaxUploadRoutineCnt),
                EngineOptionalInt("DownloadRoutineCnt", cfg->MaxDownloadRoutineCnt),
                EngineOptionalSet("ExcludeExts", cfg->ExcludeExtMap),
                EngineOptionalSet("ExcludeCategories", cfg->ExcludeCategoryMap),
                EngineOptionalSet("IncludeExts", cfg->IncludeExtMap),
                EngineOptionalSet("IncludeCategories", cfg->IncludeCategoryMap),
                EngineOptionalInt("MinFileSize", cfg->SyncFileMinSize),
                EngineOptionalInt("MaxFileSize", cfg->SyncFileMaxSize),
                cfg->EnableDelete ? log::Bool("EnableDelete", *cfg->EnableDelete) : log::Any("EnableDelete", nullptr));
  if (auto tm = TaskManager()) {
    if (cfg->MaxDownloadSpeed) tm->SetMaxSpeed(*cfg->MaxDownloadSpeed, TransferAction::Download);
    if (cfg->MaxUploadSpeed) tm->SetMaxSpeed(*cfg->MaxUploadSpeed, TransferAction::Upload);
    if (cfg->MaxDownloadRoutineCnt)
      tm->SetTransferRoutineCount(*cfg->MaxDownloadRoutineCnt == 0 ? 5 : *cfg->MaxDownloadRoutineCnt,
                                  TransferAction::Download);
    if (cfg->MaxUploadRoutineCnt)
      tm->SetTransferRoutineCount(*cfg->MaxUploadRoutineCnt == 0 ? 5 : *cfg->MaxUploadRoutineCnt,
                                  TransferAction::Upload);
  }
  if (auto err = cfg->ApplyConfigToFilterPolicy(*filterPolicy_))
    logger_.Errorf("ApplyConfigToFilterPolicyErr", log::Error(err));
}

clienterror::Error BaseSyncEngine::ClearData(const runtime::Context& ctx, const ClearOpt& opt) {
  logger_.Infof("ClearData", log::Reflect("opt", nlohmann::json{{"ClearLocalSnapshot", opt.ClearLocalSnapshot},
                                                                {"ClearRemoteSnapshot", opt.ClearRemoteSnapshot},
                                                                {"ClearDelta", opt.ClearDelta}}));
  auto comps = currentComponents();
  if (!comps) return ErrNoComponentsFactory;
  const auto& set = comps->GetSnapshotSet();
  if (opt.ClearLocalSnapshot && set.LocalSnapshot)
    if (auto err = set.LocalSnapshot->Clear(ctx)) return err;
  if (opt.ClearRemoteSnapshot && set.RemoteSnapshot)
    if (auto err = set.RemoteSnapshot->Clear(ctx)) return err;
  if (opt.ClearDelta && comps->DeltaRepo())
    if (auto err = comps->DeltaRepo()->Clear(ctx)) return err;
  return {};
}

clienterror::Error BaseSyncEngine::ClearHistory(const runtime::Context& ctx, std::string_view direction,
                                                const repo::ClearOption& opt) {
  auto comps = currentComponents();
  if (!comps || !comps->GetHistoryRepo(direction)) return ErrNoComponentsFactory;
  return comps->GetHistoryRepo(direction)->ClearHistory(ctx, opt);
}

clienterror::Error BaseSyncEngine::DeleteHistory(const runtime::Context& ctx, std::string_view direction,
                                                 std::uint32_t id) {
  auto comps = currentComponents();
  if (!comps || !comps->GetHistoryRepo(direction)) return ErrNoComponentsFactory;
  return comps->GetHistoryRepo(direction)->DeleteHistory(ctx, id);
}

std::int64_t BaseSyncEngine::GetHistoryCnt(const runtime::Context& ctx, std::string_view direction) {
  auto comps = currentComponents();
  if (!comps || !comps->GetHistoryRepo(direction)) return 0;
  return comps->GetHistoryRepo(direction)->GetHistoryCount(ctx);
}

clienterror::Result<std::vector<entity::HistoryEntry>> BaseSyncEngine::ListHistory(const runtime::Context& ctx,
                                                                                   std::string_view direction,
                                                                                   const repo::ListHistoryOption& opt) {
  auto comps = currentComponents();
  if (!comps || !comps->GetHistoryRepo(direction)) return std::unexpected(ErrNoComponentsFactory);
  return comps->GetHistoryRepo(direction)->ListHistory(ctx, opt);
}

progress::ProgressPtr BaseSyncEngine::Progress(std::string_view direction) {
  auto comps = currentComponents();
  return comps ? comps->Progress(direction) : nullptr;
}

std::optional<components::SnapshotSet> BaseSyncEngine::SnapshotSet() {
  auto comps = currentComponents();
  if (!comps) return std::nullopt;
  return comps->GetSnapshotSet();
}

components::TaskManagerPtr BaseSyncEngine::TaskManager() {
  std::lock_guard l(componentsMu_);
  return components_ ? components_->GetTaskManager() : stoppedTaskManager_;
}

void BackupSyncEngine::ApplyConfig(const SyncEngineConfig* cfg) {
  base_->ApplyConfig(cfg);
  if (cfg != nullptr && cfg->EnableDelete) base_->SetEnableDeleteOperation(*cfg->EnableDelete);
}

void BaseSyncEngine::SetEnableDeleteOperation(bool enable) {
  enableDelete_.store(enable ? 1 : 0);
  if (auto comps = currentComponents()) comps->SetEnableDeleteOperation(enable);
}

void FullSyncEngine::ApplyConfig(const SyncEngineConfig* cfg) { base_->ApplyConfig(cfg); }

std::unique_ptr<SyncEngine> NewBackupSyncEngine(const runtime::Context& parent, std::string dbDir, std::string rootPath,
                                                std::string driveID, EngineRecord record) {
  return std::make_unique<BackupSyncEngine>(std::make_unique<BaseSyncEngine>(
      parent, "backup", std::move(dbDir), std::move(rootPath), std::move(driveID), std::move(record)));
}

std::unique_ptr<SyncEngine> NewFullSyncEngine(const runtime::Context& parent, std::string dbDir, std::string rootPath,
                                              std::string driveID, EngineRecord record) {
  return std::make_unique<FullSyncEngine>(std::make_unique<BaseSyncEngine>(
      parent, "fullsync", std::move(dbDir), std::move(rootPath), std::move(driveID), std::move(record)));
}

}  // namespace sylvane::syncengine
