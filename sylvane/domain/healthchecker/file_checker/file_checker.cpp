/*
 * Compares a local folder with its cloud counterpart on up to three threads fed by an asynchronous
 * scanner. The split worker breaks the root level by level into sub-trees small enough to scan,
 * and stores them in progress_. The coordinator scans these one at a time; scanner callbacks send
 * item pairs to the verify worker, which returns mismatches. An end marker follows a sub-tree's
 * pairs through both channels, and its return removes the sub-tree and starts the next. An empty
 * list closes the channels in turn and ends the run; a stop or error cancels ctx_, which ends the
 * waits.
 */
#include "sylvane/domain/healthchecker/file_checker/file_checker.h"

#include <shared_mutex>

#include <algorithm>
#include <exception>
#include <utility>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/select.h"
#include "sylvane/common/runtime/wait.h"
#include "sylvane/domain/healthchecker/file_checker/event_fields.h"

namespace sylvane::filechecker {

namespace {

using ScanPtr = std::shared_ptr<const ScanResult>;
using Req = scanner::ScanDirInfo<fsevent::CombineScanEventPtr>;

log::Field TreeField(const char* key, const SubFileTree& t) { return log::String(key, t.LogText()); }

log::Field TreesField(const char* key, const std::vector<SubFileTree>& trees) {
  std::vector<std::string> texts;
  texts.reserve(trees.size());
  for (const auto& t : trees) texts.push_back(t.LogText());
  return log::Strings(key, texts);
}

clienterror::Error PanicError(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return clienterror::Plain(ex.what());
  } catch (...) {
    return clienterror::Plain("unknown exception");
  }
}

}  // namespace

clienterror::Result<std::shared_ptr<FileChecker>> NewFileChecker(const runtime::Context& ctx, FileCheckerDeps deps,
                                                                 const entity::CheckTask& task) {
  std::shared_ptr<FileChecker> c(new FileChecker(ctx, std::move(deps), task.ID));
  auto param = DecodeFileCheckerParam(task.Param);
  if (!param) return std::unexpected(param.error());
  c->param_ = std::move(*param);
  if (!task.Progress.empty()) {
    auto progress = DecodeFileCheckerProgress(task.Progress);
    if (!progress) return std::unexpected(progress.error());
    c->progress_ = std::move(*progress);
  }
  // Stored counters are only carried on while sub-trees remain. With an empty progress the check
  // splits again from the root and must count from zero. A result that cannot be read costs just
  // the old counters, so it is logged, whereas unreadable progress fails the creation.
  if (!task.Result.empty() && !c->progress_.IsCheckFinished()) {
    if (auto result = DecodeFileCheckerResult(task.Result); result) {
      c->result_ = *result;
    } else {
      c->logger_.Warnf("ResultUnmarshalErr", log::Error(result.error()), log::String("Result", task.Result));
    }
  }
  c->validator_ =
      std::make_unique<Validator>(c->deps_.drive, c->deps_.filter, c->deps_.lsnp, c->deps_.rsnp, c->logger_);
  c->curLevel_ = 0;
  c->curLevelFolders_ = {SubFileTree{c->param_.DriveID, c->param_.FileID, c->param_.LocalPath, 0, false}};
  return c;
}

FileChecker::FileChecker(const runtime::Context& ctx, FileCheckerDeps deps, std::uint32_t taskID)
    : deps_(std::move(deps)), checkTaskID_(taskID) {
  auto cc = runtime::WithCancel(ctx);
  ctx_ = cc.ctx;
  cancel_ = cc.cancel;
  logger_ = deps_.logger.With(log::Uint32("CheckTaskID", taskID));
  if (!deps_.clock) deps_.clock = runtime::SystemClock();
}

// The order matters: stop, close the gate, join. Scanner callbacks hold a raw pointer to this
// checker, so they take the gate's lock shared and check `open` before using it. The exclusive
// lock waits for those already inside, and cancelling first ends a send they may be blocked in.
// The threads are joined while the members they use still exist.
FileChecker::~FileChecker() {
  (void)Stop();
  {
    // Callbacks under way finish (the stop ended their waits); later ones
    // find the gate closed.
    std::unique_lock closing(gate_->mu);
    gate_->open = false;
  }
  splitThread_.Join();
  coordinatorThread_.Join();
  verifyThread_.Join();
}

FileCheckerProgress FileChecker::Progress() const {
  std::lock_guard l(progressMu_);
  return progress_;
}

std::size_t FileChecker::remaining() const {
  std::lock_guard l(progressMu_);
  return progress_.SubFileTreesToCheck.size();
}

runtime::Time FileChecker::now() const { return runtime::Time::FromSys(deps_.clock->Now()); }

// Asked anew on each call, so limits changed during a split apply from the next folder on. Zero or
// negative values fall back to the defaults.
SplitLimits FileChecker::limits() const {
  SplitLimits l = deps_.limits ? deps_.limits() : SplitLimits{};
  if (l.MaxLevel <= 0) l.MaxLevel = kDefaultMaxSplitLevel;
  if (l.MaxDirCnt <= 0) l.MaxDirCnt = kDefaultMaxSplitDirCnt;
  if (l.MaxChildrenCnt <= 0) l.MaxChildrenCnt = kDefaultMaxSplitChildrenCnt;
  return l;
}

// Passes the selected texts to the callback, if there is one. `clearResult` wins over `result` and
// stores an empty text. The texts are captured by value, and the callback runs without progressMu_
// held, so it may call Progress() itself.
void FileChecker::updateTask(bool progress, bool result, bool clearResult) {
  if (!updateTaskCallback_) return;
  std::vector<repo::UpdateTaskOptFunc> opts;
  if (progress) {
    std::string text;
    {
      std::lock_guard l(progressMu_);
      text = progress_.String();
    }
    opts.emplace_back([text](repo::UpdateTaskOpt& o) { o.Progress = text; });
  }
  if (result || clearResult) {
    std::string text = clearResult ? std::string() : result_.String();
    opts.emplace_back([text](repo::UpdateTaskOpt& o) { o.Result = text; });
  }
  updateTaskCallback_(checkTaskID_, opts);
}

// Asks the check to end but does not wait for its own threads, so those threads and the scanner
// callbacks can call it too; Wait() or the destructor does the waiting. Repeated calls change
// nothing, and the returned error is empty in every case.
clienterror::Error FileChecker::Stop() {
  if (!stopLogged_.exchange(true)) logger_.Infof("StopFileChecker");
  // Cancel first: the scanner's stop joins its workers, which may be waiting
  // in a hand-off to this checker that only the cancellation ends. Only the
  // first caller stops the scanner, so two of its workers stopping at once
  // never join each other.
  if (cancel_) cancel_();
  if (deps_.scanner && !scannerStopped_.exchange(true)) (void)deps_.scanner->Stop();
  return {};
}

void FileChecker::stopWithErr(const clienterror::Error& err) {
  if (!err) return;
  logger_.Errorf("StopWithErr", log::Error(err));
  (void)Stop();
}

// True once the list of sub-trees has been worked through. Skipped sub-trees count as worked
// through, so FailedSubTreeCnt tells whether some were left unchecked. After a stop before that
// point it is false, as it is when Start() was never called.
bool FileChecker::Wait() {
  if (!started_.load()) return false;
  running_.Wait();
  return isFinished_.load();
}

clienterror::Error FileChecker::Start() {
  if (started_.exchange(true)) return {};
  logger_.Infof("StartFileChecker", log::String("Param", param_.String()), log::String("Result", result_.String()),
                log::String("Progress", Progress().String()),
                log::Int64("RemainingSubTreeNum", static_cast<std::int64_t>(remaining())));
  const std::string id = GetID();

  // Each Add comes before its thread starts; done inside the thread, it could come after Wait()
  // had already seen a count of zero.
  running_.Add(1);
  logger_.Infof("StartValidate");
  verifyThread_ = runtime::Thread("fcheck-verify-" + id, [this] { verifyWorker(); });

  // Split step.
  if (!Progress().IsCheckFinished()) {
    logger_.Infof("RemainedSubFileTreesToCheck", log::Int64("SubTreeCnt", static_cast<std::int64_t>(remaining())));
    (void)splitFinishChan_.TrySend(true);
  } else {
    logger_.Infof("StartSplitSubFileTrees");
    // A new split counts from zero, so the stored result of an earlier run is wiped first.
    updateTask(false, false, /*clearResult=*/true);
    running_.Add(1);
    splitThread_ = runtime::Thread("fcheck-split-" + id, [this] { splitWorker(); });
  }

  running_.Add(1);
  logger_.Infof("StartScanFiles");
  coordinatorThread_ = runtime::Thread("fcheck-coord-" + id, [this] { scanCoordinator(); });
  return {};
}

// ---- split --------------------------------------------------------------------------

void FileChecker::splitWorker() {
  try {
    // The root is the first level handed over.
    std::optional<std::vector<SubFileTree>> next = curLevelFolders_;
    for (;;) {
      if (!next) {
        bool end = false;
        runtime::Select sel;
        sel.Done(ctx_,
                 [&] {
                   logger_.Infof("SplitSubTreeCtxDone");
                   end = true;
                 })
            .Receive(scanOneLevelTaskFinishChan_, [&](std::expected<std::vector<SubFileTree>, runtime::ChanError> r) {
              if (!r) {
                logger_.Infof("ScanOneLevelTaskFinishChanClosed");
                end = true;
                return;
              }
              next = std::move(*r);
            });
        sel.Wait();
        if (end) break;
      }
      std::vector<SubFileTree> folders = std::move(*next);
      next.reset();
      logger_.Infof("ReceivedNextLevelFolders", TreesField("NextLevelFolders", folders));
      // One folder over the limits sends the whole level a step deeper, not just that folder.
      auto finished = isSplitFinish(folders);
      if (!finished) {
        logger_.Errorf("IsSplitFinishError", log::Error(finished.error()));
        stopWithErr(finished.error());
        break;
      }
      // At the deepest level isSplitFinish answers true without looking at the context, so a stop
      // has to be tested here too.
      if (*finished && ctx_.IsDone()) {
        // An answer that came in after a stop: the next run splits again.
        logger_.Errorf("IsSplitFinishError", log::Error(ErrCheckerStopped));
        break;
      }
      if (*finished) {
        logger_.Infof("SplitSubTreeFinish", log::Int64("CurLevel", curLevel_),
                      log::Int64("SubTreeCnt", static_cast<std::int64_t>(folders.size())));
        {
          // Filled and stored before the signal below, because the coordinator takes its first
          // sub-tree from this list as soon as the signal arrives. The list may be empty, when the
          // last level held no folder present on both sides.
          std::lock_guard l(progressMu_);
          progress_.SetSubFileTreesToCheck(std::move(folders));
        }
        updateTask(true, false);
        (void)splitFinishChan_.TrySend(true);
        break;
      }
      ++curLevel_;
      curLevelFolders_ = std::move(folders);
      if (auto err = scanCurLevelFiles(curLevelFolders_); err && !err.Is(ErrCheckerStopped)) {
        // The level cannot complete without every scan: stop rather than wait.
        stopWithErr(err);
        break;
      }
    }
  } catch (...) {
    logger_.Errorf("SplitSubTreePanic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", PanicError(std::current_exception())));
    stopWithErr(ErrCheckerPanic);
  }
  scanOneLevelTaskFinishChan_.Close();
  splitFinishChan_.Close();
  logger_.Infof("SplitSubFileTreesExit");
  running_.Done();
}

clienterror::Result<bool> FileChecker::isSplitFinish(const std::vector<SubFileTree>& folders) {
  // With a MaxLevel of 2, the root (level 0) and its folders (level 1) can be split, and the
  // folders below them (level 2) are taken as they are, whatever their size.
  if (curLevel_ >= limits().MaxLevel) return true;
  for (const auto& f : folders) {
    clienterror::Error err;
    if (ctx_.IsDone()) {
      err = ErrCheckerStopped;
    } else if (auto size = deps_.drive->GetDirSizeInfo(ctx_, f.DriveID, f.FileID); !size) {
      logger_.Warnf("GetDirSizeInfoError", log::String("DriveID", f.DriveID), log::String("FileID", f.FileID),
                    log::Error(size.error()));
      err = size.error();
    } else {
      const SplitLimits l = limits();
      // A folder exactly at a limit stays whole. With limits of 100 folders and 1000 children, 100
      // folders and 900 files pass, while 901 files make 1001 children and split the level.
      if (size->DirCount > l.MaxDirCnt || size->DirCount + size->FileCount > l.MaxChildrenCnt) return false;
      continue;
    }
    logger_.Errorf("CheckSplitError", log::Error(err));
    return std::unexpected(err);
  }
  return true;
}

clienterror::Error FileChecker::scanCurLevelFiles(const std::vector<SubFileTree>& folders) {
  struct LevelState {
    std::atomic<std::int64_t> unfinished;
    std::mutex mu;
    std::vector<SubFileTree> next;
  };
  auto level = std::make_shared<LevelState>();
  // Set to the full number before the first scan is submitted; counted up one by one, a quick
  // first scan could bring it to zero and end the level early. The list is not empty here, as
  // isSplitFinish accepts an empty one.
  level->unfinished = static_cast<std::int64_t>(folders.size());
  const std::int64_t curLevel = curLevel_;

  for (const auto& folder : folders) {
    if (ctx_.IsDone()) return ErrCheckerStopped;
    Req req;
    req.rootPath = folder.LocalPath;
    req.rootFileID = folder.FileID;
    req.driveID = folder.DriveID;
    req.maxScanLevel = 1;
    req.SetEventHandleFunc(
           [gate = gate_, self = this, level](const runtime::Context&, const fsevent::CombineScanEventPtr& pair) {
             std::shared_lock open(gate->mu);
             if (!gate->open || !pair) return;
             const auto& l = pair->LocalEvent();
             const auto& r = pair->RemoteEvent();
             // A folder on both sides becomes a candidate sub-tree, with its ids from the cloud
             // side and its path from the local one. A folder on one side only is not descended
             // into, but like the others it goes to the verify worker below.
             if (l && r && l->IsDir() && r->IsDir()) {
               std::lock_guard g(level->mu);
               level->next.push_back(SubFileTree{r->DriveID, r->FileID, l->Path, 0, false});
             }
             if (!self->ctx_.IsDone()) Validator::WarmHash(*pair, self->param_.CheckMode);
             auto scan = std::make_shared<ScanResult>();
             scan->CombineScanEvent = pair;
             (void)self->toVerifyChan_.Send(self->ctx_, std::move(scan));  // dropped once stopped
           })
        .SetScanCompleteCallback(
            [gate = gate_, self = this, level, curLevel](const runtime::Context&, const scanner::ScanJobResult& r) {
              std::shared_lock open(gate->mu);
              if (!gate->open) return;
              if (r.err) self->stopWithErr(r.err);  // a partial listing is no verified level
              // fetch_sub returns the value before the subtraction, so 1 marks the last scan: with
              // three folders the completions see 3, 2 and 1, and only the third hands over the
              // level.
              if (level->unfinished.fetch_sub(1) != 1) return;
              self->logger_.Infof("ScanCurLevelFilesComplete", log::Int64("CurLevel", curLevel));
              std::vector<SubFileTree> next;
              {
                std::lock_guard g(level->mu);
                next = std::move(level->next);
              }
              // The level's scans run side by side; path order keeps the
              // sub-trees (and so a resumed check) in the same order every run.
              std::sort(next.begin(), next.end(),
                        [](const SubFileTree& a, const SubFileTree& b) { return a.LocalPath < b.LocalPath; });
              if (!self->scanOneLevelTaskFinishChan_.Send(self->ctx_, std::move(next))) {
                self->logger_.Warnf("CheckerStopped");
              }
            })
        .SetScanErrorCallback([gate = gate_, self = this](const runtime::Context&, const clienterror::Error& err) {
          std::shared_lock open(gate->mu);
          if (!gate->open) return;
          self->logger_.Errorf("CombineScanErr", log::Error(err));
          self->stopWithErr(err);
        });
    if (auto err = deps_.scanner->ScanAsync(std::move(req)); err) {
      logger_.Errorf("ScanAsyncErr", log::Error(err), log::String("ScanDirInfo", folder.LogText()));
      return err;
    }
  }
  return {};
}

// ---- coordinator ------------------------------------------------------------------------

void FileChecker::scanCoordinator() {
  try {
    bool waitSplit = true;
    bool ended = false;
    while (!ended) {
      // Results set aside by handEndMarker go first; they are no longer in a channel, so the wait
      // below would not wake for them.
      if (!pendingResults_.empty()) {
        VerifyResult vr = std::move(pendingResults_.front());
        pendingResults_.pop_front();
        onVerifyResult(vr, ended);
        continue;
      }
      runtime::Select sel;
      sel.Done(ctx_, [&] {
        logger_.Infof("ScanFilesCtxDone");
        ended = true;
      });
      if (waitSplit) {
        sel.Receive(splitFinishChan_, [&](std::expected<bool, runtime::ChanError> r) {
          // One answer is enough. Left in the select, a closed channel would be ready on each turn
          // and keep the loop spinning.
          waitSplit = false;
          if (!r) return;  // the split worker ended without a split
          logger_.Infof("SplitFinish", log::Int64("SubTreeNum", static_cast<std::int64_t>(remaining())),
                        log::Int64("CurSplitLevel", curLevel_));
          if (auto err = scanNextSubTree(); err) {
            if (err.Is(ErrCheckerStopped)) {
              ended = true;
              return;
            }
            if (!err.Is(ErrNoSubTreeToScan)) {
              logger_.Errorf("SubmitSubTreeScanTaskError",
                             TreesField("SubFileTreesToScan", Progress().SubFileTreesToCheck), log::Error(err));
              stopWithErr(err);
              ended = true;
              return;
            }
            logger_.Infof("ScanTreeFinishWhenSplit");
            // The split left no sub-trees, but pairs it scanned may still be queued for checking.
            // A marker for the root goes in behind them, and onVerifyResult ends the check when it
            // comes back; this adds 1 to SuccessSubTreeCnt.
            if (!handEndMarker(SubFileTree{param_.DriveID, param_.FileID, param_.LocalPath, 0, true})) ended = true;
          }
        });
      }
      sel.Receive(subTreeScanFinishChan_, [&](std::expected<SubFileTree, runtime::ChanError> r) {
        if (!r) return;
        SubFileTree tree = std::move(*r);
        logger_.Infof("ScanSubFileTreeFinished", TreeField("SubFileTree", tree));
        tree.SubTreeEnd = true;
        {
          std::lock_guard l(progressMu_);
          if (!progress_.SubFileTreesToCheck.empty()) progress_.SubFileTreesToCheck.front().SubTreeEnd = true;
        }
        // The marker queues behind the pairs this sub-tree has sent, and there is one verify
        // worker, so its return shows that those pairs have been checked.
        if (!handEndMarker(tree)) ended = true;
      });
      sel.Receive(verifyResultChan_, [&](std::expected<VerifyResult, runtime::ChanError> r) {
        if (!r) {
          logger_.Infof("VerifyResultChanClosed");
          if (remaining() == 0) {
            logger_.Infof("VerifyAllSubTreeFinished", resultFields(), log::String("Param", param_.String()),
                          log::String("Result", result_.String()));
          }
          ended = true;
          return;
        }
        onVerifyResult(*r, ended);
      });
      sel.Wait();
    }
  } catch (...) {
    logger_.Errorf("ScanFilesPanic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", PanicError(std::current_exception())));
    stopWithErr(ErrCheckerPanic);
  }
  logger_.Infof("ScanFilesExit", log::Int64("RemainingSubTreeNum", static_cast<std::int64_t>(remaining())),
                log::Int64("NotMatchCnt", result_.NotMatchCnt.load()),
                log::Int64("TotalLocalFileCnt", result_.GetTotalLocalFileCnt()),
                log::Int64("TotalRemoteFileCnt", result_.GetTotalRemoteFileCnt()),
                log::String("Result", result_.String()));
  running_.Done();
}

void FileChecker::onVerifyResult(const VerifyResult& vr, bool& ended) {
  if (!vr.SubTreeEnd) {
    result_.AddNotMatchCnt(vr.ScanFileInfo ? vr.ScanFileInfo->CombineScanEvent.get() : nullptr, now());
    return;
  }
  {
    std::lock_guard l(progressMu_);
    // The first entry is the sub-tree just finished, since one is scanned at a time. The list can
    // be empty when the marker stood for the root after a split without sub-trees.
    if (!progress_.SubFileTreesToCheck.empty())
      progress_.SubFileTreesToCheck.erase(progress_.SubFileTreesToCheck.begin());
  }
  // Success means scanned and checked to the end; a sub-tree with mismatches counts too.
  result_.AddSuccessSubTreeCnt(1);
  updateTask(true, true);
  logger_.Infof("VerifySubFileTreeFinished", resultFields(), TreeField("SubFileTree", vr.SubTree),
                log::Int64("RemainingSubTreeNum", static_cast<std::int64_t>(remaining())),
                log::String("Result", result_.String()));
  if (auto err = scanNextSubTree(); err) {
    if (err.Is(ErrCheckerStopped)) {
      ended = true;
      return;
    }
    if (!err.Is(ErrNoSubTreeToScan)) {
      logger_.Errorf("SubmitSubTreeScanTaskError", log::Error(err));
      stopWithErr(err);
      ended = true;
      return;
    }
    logger_.Infof("ScanAllSubTreeFinished", log::String("Result", result_.String()));
    isFinished_ = true;
    // Closing this ends the run in a chain: the verify worker sees it closed and closes
    // verifyResultChan_, and that ends the coordinator's loop.
    toVerifyChan_.Close();
  }
}

// Starts at most one scan, for the first sub-tree in the list that can be scanned. Those for which
// Stat fails or that used up their attempts are dropped, counted as failed and stored on the way.
// ErrNoSubTreeToScan is the normal end of the list, not a failure.
clienterror::Error FileChecker::scanNextSubTree() {
  for (;;) {
    // A stopped check starts nothing more, nor counts a start that never ran.
    if (ctx_.IsDone()) return ErrCheckerStopped;
    SubFileTree tree;
    {
      std::lock_guard l(progressMu_);
      if (progress_.SubFileTreesToCheck.empty()) {
        logger_.Infof("NoFilesToScan");
        return ErrNoSubTreeToScan;
      }
      // The copy still matches the first entry at the erasures and the update below, although the
      // lock is released in between: once the split has signalled, only the coordinator thread
      // changes the list.
      tree = progress_.SubFileTreesToCheck.front();
    }
    if (auto st = fs::Stat(tree.LocalPath); !st) {
      logger_.Warnf("LocalSubTreeNotExist", log::String("LocalPath", tree.LocalPath), log::Error(st.error()));
      {
        std::lock_guard l(progressMu_);
        progress_.SubFileTreesToCheck.erase(progress_.SubFileTreesToCheck.begin());
      }
      result_.AddFailedSubTreeCnt(1);
      updateTask(true, true);
      continue;
    }
    // Counted before the scan starts, so cut-short attempts count too.
    const int scanCnt = tree.ScanCnt + 1;
    // With a limit of 3, stored counts of 0, 1 and 2 lead to another scan and a stored 3 to a
    // skip. The sum is an int, so 255 + 1 is 256 and does not wrap to 0.
    if (scanCnt > kMaxSubTreeScanCnt) {
      logger_.Warnf("SkipSubTree", log::String("FileID", tree.FileID));
      {
        std::lock_guard l(progressMu_);
        progress_.SubFileTreesToCheck.erase(progress_.SubFileTreesToCheck.begin());
      }
      result_.AddFailedSubTreeCnt(1);
      updateTask(true, true);
      continue;
    }
    tree.ScanCnt = static_cast<std::uint8_t>(scanCnt);
    {
      std::lock_guard l(progressMu_);
      progress_.SubFileTreesToCheck.front().ScanCnt = tree.ScanCnt;
    }
    updateTask(true, false);
    logger_.Infof("ScanNextSubTree", TreeField("SubFileTree", tree), log::Uint8("ScanCnt", tree.ScanCnt));

    Req req;
    req.rootPath = tree.LocalPath;
    req.rootFileID = tree.FileID;
    req.driveID = tree.DriveID;
    req.maxScanLevel = 0;
    req.SetEventHandleFunc(
           [gate = gate_, self = this](const runtime::Context&, const fsevent::CombineScanEventPtr& pair) {
             std::shared_lock open(gate->mu);
             if (!gate->open || !pair) return;
             // Hashed here, on the scanner's workers, the files are read
             // side by side instead of one at a time by the verify worker.
             if (!self->ctx_.IsDone()) Validator::WarmHash(*pair, self->param_.CheckMode);
             auto scan = std::make_shared<ScanResult>();
             scan->CombineScanEvent = pair;
             (void)self->toVerifyChan_.Send(self->ctx_, std::move(scan));  // dropped once stopped
           })
        .SetScanCompleteCallback(
            [gate = gate_, self = this, tree](const runtime::Context&, const scanner::ScanJobResult& r) {
              std::shared_lock open(gate->mu);
              if (!gate->open) return;
              if (r.err) {
                // Part of the tree was not read: the sub-tree is not verified.
                self->stopWithErr(r.err);
                return;
              }
              (void)self->subTreeScanFinishChan_.Send(self->ctx_, tree);  // dropped once stopped
            })
        .SetScanErrorCallback(
            [gate = gate_, self = this, tree](const runtime::Context&, const clienterror::Error& err) {
              std::shared_lock open(gate->mu);
              if (!gate->open) return;
              self->logger_.Infof("CombineScanErr", TreeField("SubFileTree", tree), log::Error(err));
              self->stopWithErr(err);
            });
    return deps_.scanner->ScanAsync(std::move(req));
  }
}

// Sends the marker without a plain blocking send, which could deadlock: the verify worker may
// itself be stuck handing over a result that only this thread takes, and so never make room. False
// means the check was stopped or a channel was closed.
bool FileChecker::handEndMarker(const SubFileTree& tree) {
  auto marker = std::make_shared<ScanResult>();
  marker->SubTree = tree;
  marker->SubTreeEnd = true;
  const ScanPtr item = marker;
  for (;;) {
    // Attached before the tries, so that a change between a failed try and Wait() still wakes it.
    runtime::Waiter w;
    runtime::ScopedAttach onRoom(toVerifyChan_.Source(), &w);
    runtime::ScopedAttach onResult(verifyResultChan_.Source(), &w);
    runtime::ScopedAttach onDone(ctx_.Done().Source(), &w);
    auto sent = toVerifyChan_.TrySend(item);
    if (sent) return true;
    if (sent.error() == runtime::ChanError::kClosed || ctx_.IsDone()) return false;
    // The verify worker may be waiting for room among the results: take one.
    auto got = verifyResultChan_.TryReceive();
    if (got) {
      if (got->SubTreeEnd) {
        // Handling an end marker here could start the next scan in the middle of this hand-off, so
        // it waits for the coordinator's loop.
        pendingResults_.push_back(std::move(*got));
      } else {
        result_.AddNotMatchCnt(got->ScanFileInfo ? got->ScanFileInfo->CombineScanEvent.get() : nullptr, now());
      }
      continue;
    }
    if (got.error() == runtime::ChanError::kClosed) return false;
    w.Wait();
  }
}

// ---- verify -------------------------------------------------------------------------------

void FileChecker::verifyWorker() {
  try {
    bool end = false;
    while (!end) {
      // Take what is queued without building a wait for each item.
      if (ctx_.IsDone()) {
        logger_.Infof("CtxValidateDone");
        break;
      }
      if (auto ready = toVerifyChan_.TryReceive(); ready) {
        verifyScanResult(*ready);
        continue;
      }
      runtime::Select sel;
      sel.Done(ctx_,
               [&] {
                 logger_.Infof("CtxValidateDone");
                 end = true;
               })
          .Receive(toVerifyChan_, [&](std::expected<ScanPtr, runtime::ChanError> r) {
            if (!r) {
              logger_.Infof("ToVerifyChanClosed");
              // Closed only when the input was closed. After a stop it stays open, and the
              // coordinator ends through ctx_ instead.
              verifyResultChan_.Close();
              end = true;
              return;
            }
            verifyScanResult(*r);
          });
      sel.Wait();
    }
  } catch (...) {
    logger_.Errorf("VerifyPanic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", PanicError(std::current_exception())));
    stopWithErr(ErrCheckerPanic);
  }
  logger_.Infof("ValidateExit");
  running_.Done();
}

void FileChecker::verifyScanResult(const ScanPtr& scan) {
  if (!scan) return;
  // Markers are passed on in the order they arrive, after the results of the pairs before them,
  // and are not counted as scanned items.
  if (scan->SubTreeEnd) {
    logger_.Infof("ReceiveSubTreeScanResult", TreeField("SubFileTree", scan->SubTree));
    VerifyResult vr;
    vr.SubTree = scan->SubTree;
    vr.SubTreeEnd = true;
    (void)verifyResultChan_.Send(ctx_, std::move(vr));
    return;
  }
  const fsevent::Event* local = scan->CombineScanEvent ? scan->CombineScanEvent->LocalEvent().get() : nullptr;
  const fsevent::Event* cloud = scan->CombineScanEvent ? scan->CombineScanEvent->RemoteEvent().get() : nullptr;
  // Building the two JSON fields for each pair costs time, so it is done only when debug records
  // are kept.
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debugf("VerifyFile", EventField("LocalEvt", local), EventField("RemoteEvt", cloud));
  }
  if (auto err = validator_->Validate(ctx_, scan.get(), param_.CheckMode); err) {
    logger_.Warnf("FileNotMatch", log::Error(err), EventField("LocalEvt", local), EventField("RemoteEvt", cloud));
    VerifyResult vr;
    vr.ScanFileInfo = scan;
    vr.Err = err;
    (void)verifyResultChan_.Send(ctx_, std::move(vr));
  }
  // Matching and mismatching pairs alike are counted. This happens before the marker behind them
  // is taken up, so the counters stored at the end of a sub-tree include its items.
  result_.AddScanFileCnt(scan->CombineScanEvent.get());
}

}  // namespace sylvane::filechecker
