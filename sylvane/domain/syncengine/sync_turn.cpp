// The turn loop of a sync engine and one turn: pass, merge, resolve, hand
// the operations to the handlers, wait for them, store.

#include <chrono>
#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "sylvane/common/log/error_field.h"
#include "sylvane/common/runtime/panic.h"
#include "sylvane/common/utils/utils.h"
#include "sylvane/domain/changedtree/merged_change_tree.h"
#include "sylvane/domain/fseventprocessor/process_ctrl.h"
#include "sylvane/domain/syncengine/sync_engine.h"
#include "sylvane/domain/syncoperation/sync_operation.h"
#include "sylvane/domain/logprovider/logprovider.h"

namespace sylvane::syncengine {

using syncoperation::OperationAction;
using syncoperation::SyncDirection;
using syncoperation::SyncOperationPtr;

namespace {

nlohmann::json TurnEntryJson(const changedtree::MergedTreeEntry& e) {
  auto evt = [](const fsevent::EventPtr& ev) -> nlohmann::json {
    if (!ev) return nullptr;
    return {{"evtID", ev->GetEventID()}, {"Path", ev->Path}, {"Action", std::string(fsevent::String(ev->Action))}};
  };
  return {{"ID", e.ID},
          {"Name", e.Name},
          {"LocalEvent", evt(e.LocalEvent)},
          {"RemoteEvent", evt(e.RemoteEvent)},
          {"ResolveConflict", e.ResolveConflict}};
}

}  // namespace

OperationPlan PlanOperations(const runtime::Context& ctx, changedtree::MergedChangeTree& merged,
                             const std::string& rootPath, std::int64_t turn, const log::Logger& logger,
                             const std::function<void(const SyncOperationPtr&, bool upload)>& handOver) {
  OperationPlan plan;
  plan.err =
      merged.Traversal(ctx, [&](const std::string& path, const std::shared_ptr<changedtree::MergedTreeEntry>& entry) {
        if (ctx.IsDone()) return true;
        if (entry->LocalEvent && entry->RemoteEvent)
          logger.Warnf("ConflictNotComplete", log::Reflect("MergedChangeEntry", TurnEntryJson(*entry)));
        if (path == rootPath) return false;
        auto op = syncoperation::NewSyncOperation(entry->LocalEvent.get(), entry->RemoteEvent.get(), entry->Name,
                                                  entry->ResolveConflict, turn);
        if (op->Action == OperationAction::NoOp) {
          op->LocalPath = path;
          handOver(op, true);
          if (logger.Enabled(log::Level::kInfo))
            logger.Infof("NoOP", log::String("Path", path), log::String("Name", op->Name));
          return false;
        }
        if (logger.Enabled(log::Level::kInfo)) logger.Infof("AddToOp", logprovider::LogOperationDetail(op));
        const bool upload = op->Direction == SyncDirection::Upload;
        if (op->Action == OperationAction::Delete) {
          (upload ? plan.uploadDeletes : plan.downloadDeletes).push_back(op);
        } else {
          handOver(op, upload);
        }
        return false;
      });
  std::reverse(plan.uploadDeletes.begin(), plan.uploadDeletes.end());
  std::reverse(plan.downloadDeletes.begin(), plan.downloadDeletes.end());
  return plan;
}

void BaseSyncEngine::runLoop() {
  loopThreadID_.store(std::this_thread::get_id());
  bool failed = false;
  std::string crash;
  try {
    while (!ctx_.IsDone()) {
      logger_.Infof("SyncByTurn");
      auto comps = currentComponents();
      if (!comps) break;
      if (syncByTurnCount_.load() > 0) {
        auto pp = comps->GetProgressProcessor();
        if (pp && pp->IsCompleted())
          if (auto err = state_.Event(kFsmSyncCompletedEvt))
            logger_.Warnf("EvtEngineSyncCompletedErr", log::Error(err));
      }
      const auto start = ctx_.GetClock().SteadyNow();
      TurnResult r = syncByTurn(comps);
      syncByTurnCount_.fetch_add(1);
      SyncByTurnCallback cb;
      {
        std::lock_guard l(turnCbMu_);
        cb = syncByTurnCallback_;
      }
      if (cb) cb(ctx_, ctx_.GetClock().SteadyNow() - start, r.uploadCnt, r.downloadCnt, r.err);
      if (r.err) {
        logger_.Warnf("SyncByTurnPanic", log::Error(r.err));
        setStopReason(r.err);
        failed = true;
        crash = r.err.Text();
        break;
      }
      if (pauseable_.IsPaused()) (void)pauseable_.WaitResume();
    }
  } catch (const std::exception& e) {
    failed = true;
    crash = e.what();
  } catch (...) {
    failed = true;
    crash = "unknown exception";
  }
  logger_.Debugf("SyncStopped");
  cleanUp(failed, crash);
}

void BaseSyncEngine::cleanUp(bool failed, const std::string& crash) {
  {
    std::lock_guard l(lifecycleMu_);
    if (auto comps = currentComponents()) comps->Stop(GetStopReason());
    setComponents(nullptr);
  }
  if (failed) {
    logger_.Errorf("SyncEnginePanic", log::String("Error", crash), log::StackSkip("StackTrace", 1));
    setStopReason(ErrSyncByTurnPanic);
  }
  const auto reason = GetStopReason();
  logger_.Infof("SyncEngineStop", log::Error(reason));
  // Whatever still waits on the engine's context (a gate, a callback) ends.
  cancelFunc_();
  pauseable_.Close();
  (void)state_.Event(reason ? kFsmSyncAbnormalEvt : kFsmSyncStoppedEvt);
  {
    std::lock_guard l(loopMu_);
    loopEnded_ = true;
  }
  loopCv_.notify_all();
}

BaseSyncEngine::TurnResult BaseSyncEngine::syncByTurn(const components::ComponentsPtr& comps) {
  TurnResult res;
  const std::int64_t turn = syncByTurnCount_.load();
  auto [spanCtx, span] = utils::Start(ctx_, "SyncEngine.SyncByTurn");
  struct SpanEnd {
    trace::Span& span;
    std::int64_t turn;
    ~SpanEnd() {
      span.SetAttribute(runtime::Int64Attr("SyncByTurnCount", turn));
      span.End();
    }
  } spanEnd{span, turn};

  fseventprocessor::ChangeTrees trees;
  {
    auto ctrl = fseventprocessor::NewProcessCtrl(spanCtx, std::chrono::seconds(1), std::chrono::seconds(5), 100);
    auto processor = comps->EventProcessor();
    if (processor) trees = processor->Process(ctrl);
  }
  if (!trees.local || !trees.remote) {
    logger_.Infof("NilChangeTree");
    return res;
  }
  const std::string& rootPath = opt_->rootPath;
  logger_.Debugf("BeginToMerge");
  auto merged = changedtree::NewMergeChangeTree(rootPath, logger_);
  if (auto err = merged->Merge(spanCtx, rootPath, trees.local, trees.remote)) {
    logger_.Errorf("MergeErr", log::Error(err));
    res.err = err;
    return res;
  }
  logger_.Debugf("MergeEnd");
  if (ctx_.IsDone()) return res;

  logger_.Debugf("ResolveConflictStart");
  if (auto resolver = comps->CflctResolver()) resolver->ResolveConflict(spanCtx, *merged);
  logger_.Debugf("ResolveConflictEnd");
  if (ctx_.IsDone()) return res;

  auto upHandler = comps->OperationHandler("upload");
  auto downHandler = comps->OperationHandler("download");
  auto upProgress = comps->Progress("upload");
  auto downProgress = comps->Progress("download");

  logger_.Debugf("BeginToAddOperation");
  OperationPlan plan =
      PlanOperations(ctx_, *merged, rootPath, turn, logger_, [&](const SyncOperationPtr& op, bool upload) {
        if (op->Action == OperationAction::NoOp) {
          upHandler->Push(op);
          upProgress->AddOperationToHandle(1);
          downHandler->Push(op);
          downProgress->AddOperationToHandle(1);
          return;
        }
        if (upload) {
          ++res.uploadCnt;
          upHandler->Push(op);
          upProgress->AddOperationToHandle(1);
        } else {
          ++res.downloadCnt;
          downHandler->Push(op);
          downProgress->AddOperationToHandle(1);
        }
      });
  if (plan.err) {
    logger_.Errorf("TraversalErr", log::Error(plan.err));
    res.err = plan.err;
    return res;
  }
  auto& upDeletes = plan.uploadDeletes;
  auto& downDeletes = plan.downloadDeletes;
  // Deletes go last, deepest first (the plan holds them reversed already).
  for (const auto& op : upDeletes) {
    if (ctx_.IsDone()) return res;
    upHandler->Push(op);
    ++res.uploadCnt;
    upProgress->AddOperationToHandle(1);
  }
  for (const auto& op : downDeletes) {
    if (ctx_.IsDone()) return res;
    downHandler->Push(op);
    ++res.downloadCnt;
    downProgress->AddOperationToHandle(1);
  }
  if (ctx_.IsDone()) return res;

  logger_.Debugf("AddOperationEnd");
  logger_.Debugf("WaitEndOperationNotifyBegin");
  downHandler->Push(syncoperation::NewEndSyncOperation());
  upHandler->Push(syncoperation::NewEndSyncOperation());
  downHandler->WaitEndOperationNotify();
  upHandler->WaitEndOperationNotify();
  logger_.Debugf("WaitEndOperationNotifyEnd");
  // A stop while the handlers worked: the turn is not complete, store nothing.
  if (ctx_.IsDone()) return res;

  const auto& snaps = comps->GetSnapshotSet();
  logger_.Debugf("RemoteSnapShotEntryStore");
  if (auto err = snaps.RemoteSnapshot->Store(ctx_)) {
    logger_.Errorf("RemoteSnapShotEntryStoreFailed", log::Error(err));
    res.err = err;
    return res;
  }
  if (auto err = snaps.LocalSnapshot->Store(ctx_)) {
    logger_.Errorf("LocalSnapshotEntryStoreFailed", log::Error(err));
    res.err = err;
    return res;
  }
  saveDeltaCursor(comps);
  return res;
}

void BaseSyncEngine::saveDeltaCursor(const components::ComponentsPtr& comps) {
  std::optional<entity::RemoteDeltaCursor> cursor;
  {
    std::lock_guard l(cursorMu_);
    cursor = lastDeltaCursor_;
  }
  if (!cursor) return;
  // A full scan that could not read a folder is still pending: saving the
  // cursor would let the next start skip the items it missed.
  if (comps->ScanIncomplete()) {
    logger_.Warnf("SaveDeltaSkippedScanIncomplete", log::String("Cursor", cursor->DeltaCursor));
    return;
  }
  auto repo = comps->DeltaRepo();
  if (!repo) return;
  if (auto err = repo->SaveDeltaCursor(ctx_, *cursor))
    logger_.Errorf("SaveDeltaFailed", log::String("Cursor", cursor->DeltaCursor));
}

}  // namespace sylvane::syncengine
