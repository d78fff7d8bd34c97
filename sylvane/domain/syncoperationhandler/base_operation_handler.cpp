/*
 * Runs queued sync operations one at a time on a single worker thread and gives the direction
 * handlers their shared failure, retry and history handling. Push feeds the queue, Run takes
 * operations from it and passes them to the dispatch function given at construction, and an end
 * marker in the queue meets WaitEndOperationNotify. A failed operation becomes a retry event with
 * a due time, a stop of the engine, or a history row. Start must come before Push, and Stop
 * cancels the context that the waits depend on before it joins the thread. The free functions at
 * the end serve file checks, cloud folder walks and paired record writes.
 */
#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"

#include <cmath>
#include <exception>
#include <filesystem>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/logprovider/logprovider.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncengine/components/transient_stop.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"
#include "sylvane/domain/vesk/vesk.h"

namespace sylvane::syncoperationhandler {

namespace oe = operationerrors;
using syncoperation::OperationAction;
using syncoperation::SyncDirection;

namespace {

// The cast relies on both enums giving these five actions the same numbers. Any other action, such
// as a conflict rename, becomes NoOp.
fsevent::EventAction RetryActionOf(OperationAction a) {
  switch (a) {
    case OperationAction::Create:
    case OperationAction::Delete:
    case OperationAction::Rename:
    case OperationAction::Move:
    case OperationAction::Modify:
      return static_cast<fsevent::EventAction>(static_cast<std::int32_t>(a));
    default:
      return fsevent::EventAction::NoOp;
  }
}

}  // namespace

BaseOperationHandler::BaseOperationHandler(HandlerParts parts, OperationFunc dispatch)
    : parts_(std::move(parts)), dispatch_(std::move(dispatch)) {
  // The handler gets a child context of its own, so Stop ends its waits without cancelling the
  // context it was given.
  auto cc = runtime::WithCancel(parts_.ctx);
  ctx_ = cc.ctx;
  cancel_ = cc.cancel;
}

BaseOperationHandler::~BaseOperationHandler() { Stop(); }

runtime::Time BaseOperationHandler::Now() const { return runtime::Time::Now(ctx_.GetClock()); }

// The state runs from 0 (stopped) through 1 (starting) to 2 (running). A call in state 1 or 2
// changes nothing and still reports success.
clienterror::Error BaseOperationHandler::Start() {
  std::int64_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return {};
  parts_.logger.Infof("OperationHandlerStart");
  // Stop reads the thread object under the same lock, so it cannot see it half assigned.
  std::lock_guard l(stopMu_);
  thread_ = runtime::Thread("sync-op-handler", [this] { Run(); });
  expected = 1;
  // Moves on only if the state is still 1. A thread that has already ended has set it to 0, and a
  // plain store of 2 would show a dead handler as running.
  state_.compare_exchange_strong(expected, 2);
  return {};
}

// Cancelling comes before the lock and the join, because the worker may be waiting on the queue
// and would otherwise never end. A second call, such as the destructor's, finds no joinable thread
// and does no harm.
void BaseOperationHandler::Stop() {
  cancel_();
  std::lock_guard l(stopMu_);
  // The abnormal-stop path may end up here on the handler's own thread.
  if (thread_.Joinable() && threadID_.load() != std::this_thread::get_id()) thread_.Join();
  // One last try for rows that failed earlier; with no new row, the call just goes through the
  // pending ones.
  if (historyRepo_ && PendingHistoryCount() > 0) (void)InsertHistory("SaveHistoryAtStopErr", std::nullopt);
}

void BaseOperationHandler::Push(SyncOperationPtr op) {
  // A null operation is dropped here because the worker reads through the pointer without a check
  // of its own.
  if (state_.load() == 0 || !op) return;
  (void)queue_.Send(ctx_, std::move(op));
}

// Returns at once unless the handler is running. Otherwise it blocks until the worker reaches an
// end marker, or until the worker closes the channel on its way out.
void BaseOperationHandler::WaitEndOperationNotify() {
  if (state_.load() != 2) return;
  (void)endOpNotify_.ReceiveUncancellable();
}

// The loop ends when the receive fails, as after a cancel, or when an exception escapes from an
// operation. Both ways lead to the same closing steps, so no waiter is left behind.
void BaseOperationHandler::Run() {
  // Stop compares this id with its caller's, to avoid a thread joining itself.
  threadID_.store(std::this_thread::get_id());
  bool crashed = false;
  std::string failure;
  try {
    for (;;) {
      auto got = queue_.Receive(ctx_);
      if (!got) break;
      const SyncOperationPtr op = std::move(*got);
      if (op->IsEndOperation()) {
        // Rendezvous: the turn loop takes it; a stop ends the wait.
        (void)endOpNotify_.Send(ctx_, op);
        // An end marker is a signal between threads, not work, so it reaches neither the dispatch
        // function nor the operation callback.
        continue;
      }
      HandleOperation(op);
    }
  } catch (const std::exception& e) {
    crashed = true;
    failure = e.what();
  } catch (...) {
    crashed = true;
    failure = "unknown exception";
  }
  if (!crashed) {
    std::int64_t expected = 2;
    state_.compare_exchange_strong(expected, 0);
  } else {
    parts_.logger.Errorf("BaseOperationHandler", log::StackSkip("StackTrace", 1), log::String("Error", failure));
    // The owner learns of the crash on this very thread. If it calls Stop from here, the id check
    // there skips the join.
    if (abnormalStopCallback_) abnormalStopCallback_(oe::ErrOperationHandlerCrashed);
  }
  // Closing releases a caller that is already waiting for an end marker. It comes before the state
  // change, so one that still sees state 2 finds a closed channel and does not block.
  endOpNotify_.Close();
  state_.store(0);
  queue_.Close();
}

// The callback follows the dispatch whether the operation succeeded or not, since failures are
// handled inside; an exception skips it.
void BaseOperationHandler::HandleOperation(const SyncOperationPtr& op) {
  dispatch_(op);
  if (operationCallback_) operationCallback_(op);
}

entity::HistoryEntry BaseOperationHandler::HistoryEntryFromOperation(const SyncOperationPtr& op,
                                                                     const runtime::Time& start) const {
  entity::HistoryEntry h;
  h.LocalPath = op->LocalPath;
  h.DriveID = op->DriveID;
  h.FileName = op->Name;
  h.Action = std::string(syncoperation::OperationActionToString(op->Action));
  // The two directions keep the cloud ids in different fields: a download has them in FileID and
  // ParentID, an upload in RemoteFileID and RemoteParentFileID, as its FileID names the local
  // item.
  if (op->Direction != SyncDirection::Upload) {
    h.Direction = std::string(entity::kHistoryDirectionDownload);
    h.CloudFileID = op->FileID;
    h.CloudParentFileID = op->ParentID;
  } else {
    h.Direction = std::string(entity::kHistoryDirectionUpload);
    h.CloudFileID = op->RemoteFileID;
    h.CloudParentFileID = op->RemoteParentFileID;
  }
  h.FileType = std::string(op->Type != 0 ? entity::kHistoryFileTypeDir : entity::kHistoryFileTypeFile);
  h.StartTime = start;
  h.EndTime = Now();
  h.FileSize = op->Size;
  h.Error = op->Error;
  return h;
}

// Without a repository, or for an operation that does nothing, there is no row to write and the
// call succeeds.
clienterror::Error BaseOperationHandler::SaveHistoryByOperation(const SyncOperationPtr& op,
                                                                const runtime::Time& start) {
  if (!historyRepo_ || op->Action == OperationAction::NoOp) return {};
  return InsertHistory("InsertHistoryByOpErr", HistoryEntryFromOperation(op, start));
}

// Adds the new row behind those still pending and tries them all in that order, under one lock so
// that two callers cannot write the same row twice. With three rows of which the second fails for
// a passing reason, two are stored and one stays pending. The result is the first error met, which
// may belong to an older row.
clienterror::Error BaseOperationHandler::InsertHistory(const char* event, std::optional<entity::HistoryEntry> entry) {
  std::lock_guard l(historyMu_);
  if (entry) pendingHistory_.push_back(std::move(*entry));
  // Not cut short by a stop: a finished transfer's line is kept.
  const runtime::Context lasting = runtime::Context::Background(ctx_.ClockPtr());
  clienterror::Error first;
  std::vector<entity::HistoryEntry> kept;
  for (auto& row : pendingHistory_) {
    auto r = historyRepo_->InsertHistory(lasting, row);
    if (r) continue;
    parts_.logger.Errorf(event, log::ErrorWithOption(r.error(), {log::WithErrorChain(), log::WithDetail()}));
    if (!first) first = r.error();
    // A row is kept only when the failure is one that may pass; a row refused for another reason
    // would fail again each time and is dropped after logging.
    if (components::TransientStopReason(r.error())) kept.push_back(std::move(row));
  }
  pendingHistory_ = std::move(kept);
  if (!pendingHistory_.empty())
    parts_.logger.Warnf("HistoryKeptForRetry", log::Int64("Rows", static_cast<std::int64_t>(pendingHistory_.size())));
  return first;
}

std::size_t BaseOperationHandler::PendingHistoryCount() const {
  std::lock_guard l(historyMu_);
  return pendingHistory_.size();
}

entity::HistoryEntry BaseOperationHandler::HistoryEntryFromTask(const TransferReport& task) {
  entity::HistoryEntry h;
  // A transfer report has no operation action, so the overwrite flag decides which word the row
  // gets.
  h.Action = task.IsOverwritten ? "Modify" : "Create";
  // Action 1 is an upload and 2 a download; another value leaves the direction at its default.
  if (task.Action == 1) h.Direction = std::string(entity::kHistoryDirectionUpload);
  if (task.Action == 2) h.Direction = std::string(entity::kHistoryDirectionDownload);
  h.LocalPath = task.LocalPath;
  h.CloudFileID = task.CloudFileID;
  h.CloudParentFileID = task.CloudParentFileID;
  h.StartTime = task.StartTime;
  h.EndTime = task.EndTime;
  h.CustomInfo = task.CustomInfo;
  h.DriveID = task.CloudDriveID;
  h.ShareID = task.CloudShareID;
  h.ShareLinkID = task.CloudShareID;
  h.IsRapidUpload = task.RapidUpload;
  h.FileSize = task.Size;
  h.FileType = std::string(entity::kHistoryFileTypeFile);
  // A task named only by its local path is listed under the path's last element.
  h.FileName =
      !task.CloudFileName.empty() ? task.CloudFileName : std::filesystem::path(task.LocalPath).filename().string();
  return h;
}

clienterror::Error BaseOperationHandler::PushOpDoneEvent() {
  if (!parts_.doneQueue) return {};
  auto evt = std::make_shared<fsevent::Event>();
  evt->EventType = fsevent::EventType::OpDoneEvent;
  evt->EventSource = fsevent::EventSource::Cloud;
  return parts_.doneQueue->Push(std::move(evt));
}

clienterror::Error BaseOperationHandler::SaveHistoryByTransferTask(const TransferReport& task) {
  if (!historyRepo_) return {};
  return InsertHistory("SaveHistoryByTaskErr", HistoryEntryFromTask(task));
}

// Finds the hash that the cloud record holds for the operation's file. The revision must be the
// same, because a hash of other content would be worse than none. Folders, missing ids and failed
// lookups give an empty string.
std::string BaseOperationHandler::RecordedCloudHash(const syncoperation::SyncOperation& op) const {
  if (!parts_.rmtSnapshot || op.Type == 1 || op.FileID.empty() || op.RevisionID.empty()) return {};
  auto got = parts_.rmtSnapshot->GetFileByID(ctx_, op.FileID);
  if (!got || *got == nullptr) return {};
  const auto& rec = **got;
  if (rec.IsDir() || rec.RevisionID != op.RevisionID) return {};
  return rec.Hash;
}

// Looks the item up by FileID in the snapshot of its own side, local for an upload and cloud for a
// download. A zero sequence means that nothing was found, so the caller's value stays zero.
idgenerator::SequenceID BaseOperationHandler::RecordSeqID(const syncoperation::SyncOperation& op, bool upload) const {
  if (op.FileID.empty()) return {};
  if (upload) {
    if (!parts_.localSnapshot) return {};
    auto got = parts_.localSnapshot->GetFileByID(ctx_, op.FileID);
    return got && *got != nullptr ? (*got)->SeqID : idgenerator::SequenceID{};
  }
  if (!parts_.rmtSnapshot) return {};
  auto got = parts_.rmtSnapshot->GetFileByID(ctx_, op.FileID);
  return got && *got != nullptr ? (*got)->SeqID : idgenerator::SequenceID{};
}

// Builds the event from which the operation can be planned again later. It carries the retry
// policy along with the count, so the next failure continues from there and does not begin at
// zero.
fsevent::EventPtr BaseOperationHandler::GetRetryEvent(const SyncOperationPtr& op) const {
  auto evt = std::make_shared<fsevent::Event>();
  const bool upload = op->Direction == SyncDirection::Upload;
  evt->ID = op->SeqID;
  // Planned with no report of its own (an item of a folder brought back):
  // stored with no sequence, the retry would read back as a damaged row and
  // cost a rescan of the whole tree. It goes by its record's.
  if (evt->ID == idgenerator::SequenceID{}) evt->ID = RecordSeqID(*op, upload);
  evt->EventType = fsevent::EventType::RetryEvent;
  evt->EventSource = upload ? fsevent::EventSource::Local : fsevent::EventSource::Cloud;
  evt->TotalRetryCnt = op->MaxRetryCnt;
  // Counts the attempt that is now being scheduled: after a first failure, RetryCount 0 becomes 1.
  evt->RetriedCnt = op->RetryCount + 1;
  evt->BaseDuration = op->BaseDuration;
  evt->BackoffFactor = op->BackOffFactor;
  // 2 to the maximum count, not to the attempt; the factor is only carried.
  const auto power = static_cast<std::int64_t>(std::pow(2.0, op->MaxRetryCnt));
  // With a maximum of 3 and a base of 5 seconds, the wait is 8 times 5, or 40 seconds, for the
  // first retry as well as the last.
  evt->NextRetryTime = Now().Add(std::chrono::seconds(power * op->BaseDuration));
  evt->FileID = op->FileID;
  evt->Path = op->LocalPath;
  evt->MoveFromPath = op->MoveFromPath;
  evt->Name = op->Name;
  evt->Hash = op->Hash;
  evt->Size = op->Size;
  if (upload) {
    evt->LocalModifyTime = op->LocalModify;
  } else {
    // A planned cloud change carries no hash, and its retry, handled as a
    // cloud report, rewrites the cloud record: without the recorded hash of
    // that very revision the record would lose it for good.
    if (evt->Hash.empty()) evt->Hash = RecordedCloudHash(*op);
    evt->ParentFileID = op->ParentID;
    evt->MoveFromParentID = op->MoveFromParentID;
    evt->RevisionID = op->RevisionID;
    evt->CloudModifyTime = op->RemoteModify;
  }
  evt->Action = RetryActionOf(op->Action);
  evt->Type = op->Type == 1 ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
  return evt;
}

// True means that the engine has been told to stop and the caller should leave the operation
// alone. Without a callback nobody could act on the reason, so the answer is false and the failure
// is handled in the ordinary way.
bool BaseOperationHandler::StopOnTransientFailure(const clienterror::Error& err) {
  auto reason = components::TransientStopReason(err);
  if (!reason || !abnormalStopCallback_) return false;
  parts_.logger.Warnf("TransientTransferFailure", log::NamedError("error", err),
                      log::String("StopReason", reason.Text()));
  abnormalStopCallback_(reason);
  return true;
}

// Compares the identity taken of the root folder with what is at its path now, so another folder
// put in the same place counts as removed too. With no identity to compare, the root is taken as
// present.
bool BaseOperationHandler::StopOnRemovedRoot() {
  if (!parts_.rootIdentity || parts_.rootIdentity->StillAt(parts_.rootPath)) return false;
  parts_.logger.Warnf("RootPathRemoved", log::String("RootPath", parts_.rootPath));
  if (abnormalStopCallback_) abnormalStopCallback_(components::ErrLocalRootPathRemoved);
  return true;
}

// A retryable error with attempts left is queued and leaves no history row. An error that is not
// retryable, or has used up its attempts, ends as a history row unless the cloud's refusal stops
// the engine first. The untouched error is still needed beside the parsed one, as the cloud's wait
// time and refusal are read from it.
void BaseOperationHandler::HandleFailedOperation(const runtime::Context&, const SyncOperationPtr& op,
                                                 const clienterror::Error& raw) {
  const clienterror::Error err = oe::ParseError(raw);
  if (const auto* retryable = oe::AsRetryable(err)) {
    const auto& policy = retryable->Policy();
    // A policy can raise the limit but never lower it. An operation at 3 that meets a policy of 5
    // takes over all three values; one at 5 that meets a policy of 3 keeps its own, so a change of
    // error does not cut its attempts short.
    if (op->MaxRetryCnt < policy.TotalRetryCnt) {
      op->MaxRetryCnt = policy.TotalRetryCnt;
      op->BaseDuration =
          static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(policy.BaseDuration).count());
      op->BackOffFactor = policy.BackoffFactor;
    }
    // With a maximum of 5, counts 0 to 4 are queued again, and count 5 falls through to the final
    // failure.
    if (op->RetryCount < op->MaxRetryCnt) {
      if (!parts_.retryQueue) {
        parts_.logger.Errorf("PushRetryEventFailed", logprovider::LogOperationDetail(op),
                             log::String("error", "no retry queue"));
        return;
      }
      auto evt = GetRetryEvent(op);
      // Never sooner than the cloud asked.
      if (auto wait = vesk::veskerror::RetryAfterOf(raw)) {
        const auto asked = Now().Add(*wait);
        // The later of the two times wins: if the policy gives 40 seconds and the cloud asks for
        // 60, the retry is due after 60.
        if (evt->NextRetryTime < asked) evt->NextRetryTime = asked;
      }
      if (auto pushErr = parts_.retryQueue->Push(std::move(evt)))
        parts_.logger.Errorf("PushRetryEventFailed", logprovider::LogOperationDetail(op),
                             log::NamedError("error", pushErr));
      return;
    }
    parts_.logger.Errorf("OpExceedMaxRetryCnt", logprovider::LogOperationDetail(op), log::ErrorWithStack(err));
    // A cloud that still refuses is not the operation's failure: the engine
    // stops with the refusal as its reason and plans the work again once its
    // owner starts it anew.
    if (vesk::veskerror::RefusalOf(raw) != vesk::veskerror::Refusal::kNone && StopOnTransientFailure(raw)) return;
  }
  // The text has to be set before saving, since the history row copies it from the operation.
  op->Error = err.Text();
  if (auto e = SaveHistoryByOperation(op, Now()))
    parts_.logger.Errorf("SaveHistoryByOperationFailed", logprovider::LogOperationDetail(op),
                         log::NamedError("error", e));
}

// Tells whether a plain file at the path already has the given content. An empty hash proves
// nothing and gives false.
bool FileHoldsBytes(const std::string& path, std::int64_t size, const std::string& sha1) {
  if (sha1.empty()) return false;
  auto st = fs::Lstat(path);
  // The cheap checks come first, so the file is read and hashed only when its size already fits. A
  // symbolic link is turned down even if its target would match.
  if (!st || st->IsDir || st->PathIsSymlink || st->Size != size) return false;
  auto got = fs::GetSha1(path);
  return got && *got == sha1;
}

// Climbs from a folder to its parents until one of the end conditions holds, with one cloud
// request for each level. If the parent of the start is the top, the first round fetches the start
// and the second returns AtTop. A failed request ends the walk with its error.
clienterror::Result<CloudWalkEnd> WalkCloudFoldersUp(const runtime::Context& ctx, OperationVesk& vesk,
                                                     const std::string& driveID, std::string from,
                                                     const std::string& top,
                                                     const std::function<bool(const std::string&)>& stop) {
  constexpr int kMaxDepth = 256;
  // The limit also ends the walk if the parent links form a circle.
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    // The empty id is tested before the top, so an empty top can never count as reached.
    if (from.empty()) return CloudWalkEnd::AboveTheDrive;
    if (from == top) return CloudWalkEnd::AtTop;
    if (stop && stop(from)) return CloudWalkEnd::Stopped;
    SYLVANE_TRY(auto f, vesk.GetFile(ctx, driveID, from, ""));
    from = f.ParentFileID;
  }
  return CloudWalkEnd::TooDeep;
}

// Makes a retry event from a local record alone, for an item that has no operation to copy from.
// The caller sets the due time, and the retry counters keep their defaults.
fsevent::EventPtr LocalCreateRetryEvent(const std::string& path, const entity::LocalSnapshotEntry& entry,
                                        runtime::Time at) {
  auto evt = std::make_shared<fsevent::Event>();
  evt->ID = entry.SeqID;
  evt->EventType = fsevent::EventType::RetryEvent;
  evt->EventSource = fsevent::EventSource::Local;
  evt->Action = fsevent::EventAction::Create;
  evt->Type = entry.IsDir() ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
  evt->FileID = entry.ID;
  evt->Path = path;
  evt->Name = runtime::BaseName(path);
  evt->Size = entry.Size;
  // The record holds the time as nanoseconds since the epoch, the event as a time value.
  evt->LocalModifyTime = runtime::Time::FromUnixNano(entry.LocalModify);
  evt->NextRetryTime = at;
  return evt;
}

// Writes the cloud and local records of one finished transfer as a pair. A failure is logged and
// not returned, so the transfer itself does not fail because of it.
void StoreTransferRecords(const runtime::Context& ctx, const HandlerParts& parts, const std::string& path,
                          const log::Logger& logger) {
  if (!parts.rmtSnapshot || !parts.localSnapshot) return;
  // Both records or neither: a cloud record alone, for a file the user has
  // moved meanwhile, would hide the cloud file from a restart.
  auto synced = [&](auto& snap) {
    auto got = snap.GetFileByPath(ctx, path);
    return got && *got && (*got)->State == entity::EntryState::Synced;
  };
  if (!synced(*parts.rmtSnapshot) || !synced(*parts.localSnapshot)) return;
  // The cloud record goes first, and the local one follows only after it was really written. The
  // result has two levels: an error, or a plain false when nothing was stored.
  auto remote = parts.rmtSnapshot->StoreEntryByPath(ctx, path);
  if (!remote) {
    logger.Warnf("StoreTransferRecordFailed", log::String("Path", path), log::NamedError("error", remote.error()));
    return;
  }
  // A local record written without its cloud one would claim a sync that a
  // restart could not follow up.
  if (!*remote) return;
  if (auto local = parts.localSnapshot->StoreEntryByPath(ctx, path); !local)
    logger.Warnf("StoreTransferRecordFailed", log::String("Path", path), log::NamedError("error", local.error()));
}

}  // namespace sylvane::syncoperationhandler
