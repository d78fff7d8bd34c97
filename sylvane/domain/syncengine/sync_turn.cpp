// The turn loop of a sync engine and one turn: pass, merge, resolve, hand
// the operations to the handlers, wait for them, store.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/panic.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/utils/utils.h"
#include "sylvane/domain/changedtree/merged_change_tree.h"
#include "sylvane/domain/fseventprocessor/process_ctrl.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncengine/components/transient_stop.h"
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

namespace {

// `p` relative to `dir` when it is `dir` or below it: "" or "/rest".
std::optional<std::string> PlanBelow(const std::string& p, const std::string& dir) {
  if (p == dir) return std::string();
  if (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/') return p.substr(dir.size());
  return std::nullopt;
}

bool IsPlannedMove(const SyncOperationPtr& op) {
  return op->Action == OperationAction::Rename || op->Action == OperationAction::Move;
}

// One handler's renames and moves run one after another on the other side.
// A move names its source by the place the item had before the pass; the
// moves handed over before it may have carried the item (or a folder above
// it) elsewhere, so its source follows them. A move into a name that a
// later move of the same handler still has to free (a swap, a rotation, a
// chain), or a create where such an item still stands, first parks that
// item under a spare name.
class PlannedMoves {
 public:
  // A conflict rename handed over ahead of the moves: it carries what the
  // moves name below it as well.
  void Moved(const SyncOperationPtr& op) { done_.emplace_back(op->MoveFromPath, op->LocalPath); }
  std::string Follow(std::string p) const {
    for (const auto& [from, to] : done_)
      if (auto rest = PlanBelow(p, from)) p = to + *rest;
    return p;
  }
  // Hands over ops[at]; the moves after it are the ones still to run.
  void HandOver(std::vector<SyncOperationPtr>& ops, std::size_t at, bool upload,
                const std::function<void(const SyncOperationPtr&, bool)>& handOver) {
    auto& op = ops[at];
    const bool takesName = IsPlannedMove(op) || op->Action == OperationAction::Create;
    if (!takesName) {
      handOver(op, upload);
      return;
    }
    if (IsPlannedMove(op)) op->MoveFromPath = Follow(op->MoveFromPath);
    for (std::size_t k = at + 1; k < ops.size(); ++k) {
      if (!IsPlannedMove(ops[k]) || Follow(ops[k]->MoveFromPath) != op->LocalPath) continue;
      auto park = std::make_shared<syncoperation::SyncOperation>(*ops[k]);
      park->Name = runtime::BaseName(op->LocalPath) + ".~" + runtime::NewUuidString().substr(0, 8);
      park->Action = OperationAction::Rename;
      park->Parks = true;
      park->ReplacesDeleted = false;
      park->MoveFromPath = op->LocalPath;
      park->LocalPath = runtime::JoinPath(runtime::DirPath(op->LocalPath), park->Name);
      park->ID += "-park";
      handOver(park, upload);
      done_.emplace_back(park->MoveFromPath, park->LocalPath);
      // The item may stand inside the one just parked.
      if (IsPlannedMove(op))
        if (auto rest = PlanBelow(op->MoveFromPath, park->MoveFromPath)) op->MoveFromPath = park->LocalPath + *rest;
      break;
    }
    handOver(op, upload);
    if (IsPlannedMove(op)) done_.emplace_back(op->MoveFromPath, op->LocalPath);
  }

 private:
  std::vector<std::pair<std::string, std::string>> done_;
};

// The paths whose difference carried `mark` on this check and the one
// before (counted by path, as other differences may outlast them or come
// before); one seen on this check only asks for the next check soon.
std::vector<std::string> MarkedTwice(const std::vector<Disagreement>& diffs, bool Disagreement::*mark,
                                     std::map<std::string, int>& counts, bool& soon) {
  std::map<std::string, int> next;
  std::vector<std::string> twice;
  for (const auto& d : diffs) {
    if (!(d.*mark)) continue;
    const auto seen = counts.find(d.path);
    const int n = (seen == counts.end() ? 0 : seen->second) + 1;
    next[d.path] = n;
    if (n == 2) twice.push_back(d.path);
    if (n == 1) soon = true;
  }
  counts = std::move(next);
  return twice;
}

}  // namespace

OperationPlan PlanOperations(const runtime::Context& ctx, changedtree::MergedChangeTree& merged,
                             const std::string& rootPath, std::int64_t turn, const log::Logger& logger,
                             const std::function<void(const SyncOperationPtr&, bool upload)>& handOver) {
  OperationPlan plan;
  // Conflict renames go first: they clear the place that an operation of
  // the same handler fills next.
  std::vector<std::pair<SyncOperationPtr, bool>> conflictRenames, ordinary;
  auto planOne = [&](const std::string& path, const SyncOperationPtr& op) {
    if (op->Action == OperationAction::NoOp) {
      op->LocalPath = path;
      ordinary.emplace_back(op, true);
      if (logger.Enabled(log::Level::kInfo))
        logger.Infof("NoOP", log::String("Path", path), log::String("Name", op->Name));
      return;
    }
    if (logger.Enabled(log::Level::kInfo)) logger.Infof("AddToOp", logprovider::LogOperationDetail(op));
    const bool upload = op->Direction == SyncDirection::Upload;
    if (op->Action == OperationAction::Delete) {
      (upload ? plan.uploadDeletes : plan.downloadDeletes).push_back(op);
    } else if (op->Action == OperationAction::RenameToResolve) {
      conflictRenames.emplace_back(op, upload);
    } else {
      ordinary.emplace_back(op, upload);
    }
  };
  plan.err =
      merged.Traversal(ctx, [&](const std::string& path, const std::shared_ptr<changedtree::MergedTreeEntry>& entry) {
        if (ctx.IsDone()) return true;
        const auto& l = entry->LocalEvent;
        const auto& r = entry->RemoteEvent;
        // Events that the resolver sent after a moved item name two places:
        // each is an operation of its own.
        const bool apart = l && r && l->Path != r->Path;
        if (l && r && !apart)
          logger.Warnf("ConflictNotComplete", log::Reflect("MergedChangeEntry", TurnEntryJson(*entry)));
        if (path == rootPath) return false;
        if (apart) {
          planOne(path, syncoperation::NewSyncOperation(nullptr, r.get(), runtime::BaseName(r->Path),
                                                        entry->ResolveConflict, turn));
          planOne(path, syncoperation::NewSyncOperation(l.get(), nullptr, runtime::BaseName(l->Path),
                                                        entry->ResolveConflict, turn));
          return false;
        }
        const auto* evt = r ? r.get() : l.get();
        const std::string name = evt && evt->Path != path ? runtime::BaseName(evt->Path) : entry->Name;
        planOne(path, syncoperation::NewSyncOperation(l.get(), r.get(), name, entry->ResolveConflict, turn));
        return false;
      });
  PlannedMoves moves[2];
  for (const auto& [op, upload] : conflictRenames) {
    handOver(op, upload);
    moves[upload ? 1 : 0].Moved(op);
  }
  // Each direction's moves are ordered among themselves; the hand-over keeps
  // the walk's order otherwise.
  std::vector<SyncOperationPtr> byDirection[2];
  std::vector<std::size_t> index(ordinary.size(), 0);
  for (std::size_t i = 0; i < ordinary.size(); ++i) {
    const auto& [op, upload] = ordinary[i];
    if (op->Action == OperationAction::NoOp) continue;
    index[i] = byDirection[upload ? 1 : 0].size();
    byDirection[upload ? 1 : 0].push_back(op);
  }
  // A create or an edit below the place a later move of its handler fills
  // waits for that move: the folder it goes into arrives by it.
  std::vector<std::vector<std::size_t>> after[2] = {std::vector<std::vector<std::size_t>>(byDirection[0].size()),
                                                    std::vector<std::vector<std::size_t>>(byDirection[1].size())};
  std::vector<std::size_t> movesAt[2];
  for (int dir = 0; dir < 2; ++dir)
    for (std::size_t k = 0; k < byDirection[dir].size(); ++k)
      if (IsPlannedMove(byDirection[dir][k])) movesAt[dir].push_back(k);
  auto waitsFor = [&](int dir, std::size_t at) -> std::optional<std::size_t> {
    const auto& ops = byDirection[dir];
    const auto& op = ops[at];
    if (op->Action != OperationAction::Create && op->Action != OperationAction::Modify) return std::nullopt;
    std::optional<std::size_t> last;
    for (auto k = std::upper_bound(movesAt[dir].begin(), movesAt[dir].end(), at); k != movesAt[dir].end(); ++k) {
      if (auto rest = PlanBelow(op->LocalPath, ops[*k]->LocalPath); rest && !rest->empty()) last = *k;
      // So does a file made in place of a folder that a later move still
      // takes an item out of: made first, it would take the item with it.
      if (op->Action == OperationAction::Create && op->Type != static_cast<int>(fsevent::EventFileType::Dir))
        if (auto rest = PlanBelow(ops[*k]->MoveFromPath, op->LocalPath); rest && !rest->empty()) last = *k;
    }
    return last;
  };
  std::function<void(int, std::size_t)> handOne = [&](int dir, std::size_t at) {
    moves[dir].HandOver(byDirection[dir], at, dir == 1, handOver);
    for (const std::size_t w : after[dir][at]) handOne(dir, w);
  };
  // A file made where one side removed a folder: the folder's items go
  // first on the other side, then the file takes the name from the emptied
  // folder.
  auto replacesAFolder = [&](const SyncOperationPtr& op, bool upload) {
    if (op->Action != OperationAction::Create || op->Type == static_cast<int>(fsevent::EventFileType::Dir))
      return false;
    const auto& deletes = upload ? plan.uploadDeletes : plan.downloadDeletes;
    return std::any_of(deletes.begin(), deletes.end(), [&](const SyncOperationPtr& del) {
      auto rest = PlanBelow(del->LocalPath, op->LocalPath);
      return rest && !rest->empty();
    });
  };
  for (std::size_t i = 0; i < ordinary.size(); ++i) {
    const auto& [op, upload] = ordinary[i];
    if (op->Action == OperationAction::NoOp) {
      handOver(op, true);
      continue;
    }
    if (replacesAFolder(op, upload)) {
      (upload ? plan.uploadAfterDeletes : plan.downloadAfterDeletes).push_back(op);
      continue;
    }
    const int dir = upload ? 1 : 0;
    if (auto k = waitsFor(dir, index[i])) {
      after[dir][*k].push_back(index[i]);
      continue;
    }
    handOne(dir, index[i]);
  }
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
      // A resume is work: the turn after it looks before anything is done.
      if (resumedSinceTurn_.exchange(false)) {
        recheckSoon_ = true;
      } else if (syncByTurnCount_.load() > 0 && !lastTurnBusy_) {
        auto pp = comps->GetProgressProcessor();
        auto processor = comps->EventProcessor();
        // Read before the queues: a scan hands over all it found before it
        // reads as through.
        const bool scanPending = comps->ScanPending() || (processor && processor->ScanPending());
        if (pp && !scanPending && pp->IsCompleted() && sidesAgree(comps))
          if (auto err = state_.Event(kFsmSyncCompletedEvt))
            logger_.Warnf("EvtEngineSyncCompletedErr", log::Error(err));
      }
      const auto start = ctx_.GetClock().SteadyNow();
      // A thread's CPU clock is a system call (about 1 us, a percent of a
      // quiet turn): one turn in kTurnCpuSampleEvery is timed, and a quiet
      // one sets what each quiet turn earns the check.
      const bool timed = syncByTurnCount_.load() % kTurnCpuSampleEvery == 0;
      const auto cpuBefore = timed ? ThreadCpuNow() : std::chrono::nanoseconds::zero();
      TurnResult r = syncByTurn(comps);
      const auto turnCpu = timed ? ThreadCpuNow() - cpuBefore : std::chrono::nanoseconds::zero();
      syncByTurnCount_.fetch_add(1);
      lastTurnBusy_ = r.err || r.uploadCnt + r.downloadCnt > 0;
      if (timed && !lastTurnBusy_) quietTurnCpu_ = turnCpu;
      SyncByTurnCallback cb;
      {
        std::lock_guard l(turnCbMu_);
        cb = syncByTurnCallback_;
      }
      if (cb) cb(ctx_, ctx_.GetClock().SteadyNow() - start, r.uploadCnt, r.downloadCnt, r.err);
      if (r.err) {
        // A full disk or a locked database passes: stop with that as the
        // reason, so the owner starts the engine again, not with a crash.
        if (auto transient = components::TransientStopReason(r.err)) {
          logger_.Warnf("SyncByTurnStopped", log::Error(r.err), log::String("StopReason", transient.Text()));
          setStopReason(transient);
          break;
        }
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
    if (auto comps = currentComponents()) {
      comps->Stop(GetStopReason());
      // The host still lists why the stopped run's tasks failed.
      std::lock_guard c(componentsMu_);
      stoppedTaskManager_ = comps->GetTaskManager();
    }
    setComponents(nullptr);
  }
  // The check reads the stopped components' snapshots: let them go.
  check_.reset();
  checkFor_ = nullptr;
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
    // After a turn that did something, the next pass ends once quiet even
    // with nothing to take: its turn is the one that can find nothing left
    // to do, and only then is the mapping done.
    if (lastTurnBusy_ || recheckSoon_) (void)ctrl->FeedDog();
    recheckSoon_ = false;
    auto processor = comps->EventProcessor();
    if (processor) trees = processor->Process(ctrl);
  }
  if (!trees.local || !trees.remote) {
    logger_.Infof("NilChangeTree");
    return res;
  }
  const std::string& rootPath = opt_->rootPath;
  // A root removed, moved or replaced (rm -rf and mkdir again, a restore)
  // whose report the watcher has not handed over yet: its changes are the
  // root's removal, not the user's, and none may reach the cloud.
  if (!rootUnchanged()) {
    logger_.Warnf("RootPathRemoved", log::String("RootPath", rootPath));
    requestStop(components::ErrLocalRootPathRemoved, false);
    return res;
  }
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
  auto* check = agreementFor(comps);
  // A file made or edited leaves its folder to look at, not itself.
  const auto mayBeFolder = [](const SyncOperationPtr& op) {
    return op->Type != static_cast<int>(fsevent::EventFileType::File) ||
           (op->Action != OperationAction::Create && op->Action != OperationAction::Modify);
  };
  const auto handOver = [&](const SyncOperationPtr& op, bool upload) {
    if (check) {
      check->Touch(op->LocalPath, mayBeFolder(op));
      check->Touch(op->MoveFromPath, mayBeFolder(op));
    }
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
  };
  OperationPlan plan = PlanOperations(ctx_, *merged, rootPath, turn, logger_, handOver);
  if (plan.err) {
    logger_.Errorf("TraversalErr", log::Error(plan.err));
    res.err = plan.err;
    return res;
  }
  if (check)
    for (const auto* list : {&plan.uploadDeletes, &plan.downloadDeletes})
      for (const auto& op : *list) check->Touch(op->LocalPath);
  auto& upDeletes = plan.uploadDeletes;
  auto& downDeletes = plan.downloadDeletes;
  // Looked at again for the deletes, which the plan holds back to the end:
  // the root may have gone while the plan was made.
  if (!upDeletes.empty() && !rootUnchanged()) {
    logger_.Warnf("RootPathRemoved", log::String("RootPath", rootPath),
                  log::Int64("DeletesKept", static_cast<std::int64_t>(upDeletes.size())));
    requestStop(components::ErrLocalRootPathRemoved, false);
    return res;
  }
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
  for (const auto* after : {&plan.uploadAfterDeletes, &plan.downloadAfterDeletes})
    for (const auto& op : *after) {
      if (ctx_.IsDone()) return res;
      handOver(op, after == &plan.uploadAfterDeletes);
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
  bool remoteFailed = false;
  if (auto err = snaps.Store(ctx_, &remoteFailed)) {
    logger_.Errorf(remoteFailed ? "RemoteSnapShotEntryStoreFailed" : "LocalSnapshotEntryStoreFailed", log::Error(err));
    res.err = err;
    return res;
  }
  saveDeltaCursor(comps);
  return res;
}

AgreementCheck* BaseSyncEngine::agreementFor(const components::ComponentsPtr& comps) {
  if (!comps) return nullptr;
  if (checkFor_ != comps.get()) {
    const auto& snaps = comps->GetSnapshotSet();
    AgreementSides sides;
    sides.rootPath = opt_->rootPath;
    sides.driveID = opt_->driveID;
    sides.syncRootID = opt_->syncRootID;
    sides.localSnapshot = snaps.LocalSnapshot;
    sides.remoteSnapshot = snaps.RemoteSnapshot;
    sides.vesk = opt_->vesk;
    if (opt_->filterPolicy) sides.filter = ignorematcher::NewFilterMatcherImpl(opt_->filterPolicy);
    sides.logger = logger_;
    // Waiting changes (a rename the watcher reported) are not held behind
    // a long check: it gives way, the turn takes them, the check goes on.
    sides.workWaiting = [weak = std::weak_ptr<components::Components>(comps)] {
      auto c = weak.lock();
      return c && c->WorkWaiting();
    };
    check_ = std::make_unique<AgreementCheck>(std::move(sides));
    checkFor_ = comps.get();
  }
  return check_.get();
}

bool BaseSyncEngine::sidesAgree(const components::ComponentsPtr& comps) {
  auto* check = agreementFor(comps);
  if (!check) return true;
  const auto diffs = check->Check(ctx_, quietTurnCpu_);
  if (ctx_.IsDone()) return false;
  // Not through: the turn takes the waiting work first, the check goes on
  // before the next one. What it found so far may be that work's own.
  if (check->GaveWay()) {
    logger_.Debugf("AgreementCheckGaveWay", log::Int64("Touched", static_cast<std::int64_t>(check->TouchedCount())));
    return false;
  }
  if (diffs.empty()) {
    disagreeChecks_ = 0;
    cloudRecordGoneChecks_.clear();
    localGoneChecks_.clear();
    editLostChecks_.clear();
    cloudApart_.clear();
    cloudReread_.clear();
    std::lock_guard l(pendingMu_);
    pendingReason_.clear();
    return true;
  }
  ++disagreeChecks_;
  const std::string text = DisagreementText(opt_->rootPath, diffs);
  logger_.Warnf("SidesDiffer", log::String("Diff", text), log::Int64("Checks", disagreeChecks_));
  // Work for the next turn: the local side is read again, and the pass
  // after it ends once quiet so the check comes round. A difference that
  // outlives that is the mapping's pending reason, and the engine waits
  // for the next change rather than turning on it.
  std::vector<std::string> paths;
  paths.reserve(diffs.size());
  for (const auto& d : diffs) paths.push_back(d.path);
  // A file without its cloud record has nothing left to report it. Still
  // so on the next check (the local side read again in between), it loses
  // its local record: it reads as new, and the rescan below sends it up.
  // Counted by path, as other differences may outlast it or come before.
  const auto orphans = MarkedTwice(diffs, &Disagreement::cloudRecordGone, cloudRecordGoneChecks_, recheckSoon_);
  if (!orphans.empty()) {
    logger_.Warnf("LocalRecordsWithoutCloud", log::Int64("Files", static_cast<std::int64_t>(orphans.size())));
    comps->ForgetLocalRecords(orphans);
  }
  // The other way round: a settled cloud record of a file with nothing of
  // it here. Still so on the next check (the local side read again in
  // between), it comes down; so does, as its edit, a cloud revision whose
  // download was lost.
  auto due = MarkedTwice(diffs, &Disagreement::localGone, localGoneChecks_, recheckSoon_);
  const auto lost = MarkedTwice(diffs, &Disagreement::editLost, editLostChecks_, recheckSoon_);
  due.insert(due.end(), lost.begin(), lost.end());
  if (!due.empty()) {
    logger_.Warnf("CloudRecordsComeDown", log::Int64("Files", static_cast<std::int64_t>(due.size())));
    comps->BringDownCloudRecords(due);
    recheckSoon_ = true;
  }
  if (disagreeChecks_ <= 2 || !orphans.empty()) {
    comps->Recheck(paths);
    recheckSoon_ = true;
  }
  // A cloud item that no report brought (its report folded into another
  // item's, say): once overdue, the cloud side reads it from the listing.
  // Until then the loop keeps turning, so the check comes round.
  const auto now = ctx_.GetClock().SteadyNow();
  std::map<std::string, runtime::SteadyTime> apart;
  std::vector<components::CloudReread> reread;
  for (const auto& d : diffs) {
    if (!d.cloudOnly) continue;
    std::string key = d.path + '\n' + d.what;
    if (d.listed) key += '\n' + d.listed->FileID + '\n' + d.listed->RevisionID;
    const auto seen = cloudApart_.find(key);
    const auto since = seen == cloudApart_.end() ? now : seen->second;
    if (!cloudReread_.count(key)) {
      if (now - since >= kCloudRereadAfter) {
        cloudReread_.insert(key);
        reread.push_back({d.path, d.listed});
      } else {
        recheckSoon_ = true;
      }
    }
    apart.emplace(std::move(key), since);
  }
  cloudApart_ = std::move(apart);
  if (!reread.empty()) {
    logger_.Infof("RecheckCloudSide", log::Int64("Items", static_cast<std::int64_t>(reread.size())));
    comps->RecheckCloud(reread);
    recheckSoon_ = true;
  }
  if (disagreeChecks_ >= 2) {
    std::lock_guard l(pendingMu_);
    pendingReason_ = text;
  }
  return false;
}

std::string BaseSyncEngine::PendingReason() const {
  std::lock_guard l(pendingMu_);
  return pendingReason_;
}

bool BaseSyncEngine::rootUnchanged() const { return opt_->rootIdentity && opt_->rootIdentity->StillAt(opt_->rootPath); }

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
