/*
 * Decides what a failed transfer does to its task and writes that decision to the stored row.
 * ProcessFailedTask filters out stops, asks LookupHandler for a handler, lets it change the task
 * and fill a TaskRowUpdate, then passes the update to the sink and wakes the scheduler. Handlers
 * build on one another: most call a simpler one first and then override or add columns. They hold
 * no state, so the shared constant instances and the tables pointing at them can be used from
 * several threads at once.
 */
#include "sylvane/common/datatransfer/failure/failure_handler.h"

#include <cerrno>
#include <initializer_list>
#include <utility>

#include "sylvane/common/datatransfer/model/transfer_errors.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/localfile/local_file.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/errors.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::failure {

using model::TaskState;
using model::TransferAction;
using model::TransferTask;
namespace ve = vesk::veskerror;

namespace {

// Ties the update to the row the task was read from. A task deleted and created again under the
// same ID has another create time, so a late failure of the old one must not overwrite it. Each
// handler reaches this call, directly or through the handler it builds on.
void Condition(const TransferTask& task, TaskRowUpdate& update) { update.WhereCreateTime = task.CreateTime; }

}  // namespace

// Leaves ActionID, RetriedCount and the cloud file alone, so the attempt's identity survives the
// failure.
void TaskFailedImmediately::Handle(TransferTask& task, TaskRowUpdate& update, runtime::SysTime /*now*/) const {
  task.State = TaskState::kFail;
  task.FailReason = task.Error.Text();
  update.State = TaskState::kFail;
  update.FailReason = task.FailReason;
  Condition(task, update);
}

// Fails the task and also drops its ActionID, the key that ties stored parts to an attempt.
void TaskFailedImmediatelyWithoutCheckPoint::Handle(TransferTask& task, TaskRowUpdate& update,
                                                    runtime::SysTime now) const {
  TaskFailedImmediately().Handle(task, update, now);
  task.ActionID.clear();
  // An engaged empty string writes an empty column; an unset optional would leave the old ID in
  // the row.
  update.ActionID = std::string();
}

// The basic retry, which keeps ActionID and so the parts done so far. The count is raised here and
// compared in LookupHandler: with a limit of 3, a task at 2 goes to 3 and waits, and its next
// failure finds 3 >= 3 and fails.
void TaskRetryWithCheckPoint::Handle(TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const {
  task.State = TaskState::kRetry;
  task.NextRetryTime = now + kRetryDelay;
  task.RetriedCount += 1;
  update.State = TaskState::kRetry;
  update.RetriedCount = task.RetriedCount;
  update.NextRetryTime = task.NextRetryTime;
  Condition(task, update);
}

// Same count and delay as the retry with parts, but the empty ActionID makes the next attempt
// start without them.
void TaskRetryWithoutCheckPoint::Handle(TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const {
  TaskRetryWithCheckPoint().Handle(task, update, now);
  task.ActionID.clear();
  update.ActionID = std::string();
}

// For uploads whose cloud file can no longer be used: the parts and the file ID both go, so the
// next attempt has no file to continue.
void TaskRecreateFileWithoutCheckPoint::Handle(TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const {
  // The qualified name calls the base version directly; a bare Handle would call this override
  // again without end.
  TaskRetryWithoutCheckPoint::Handle(task, update, now);
  task.CloudFileID.clear();
  update.CloudFileID = std::string();
}

// Switches the row to a sequential upload that may run at once. No retry is counted and no retry
// time is written, because the attempt failed on the kind of upload and not on the transfer
// itself. The error goes into RetryReason, as the task has not failed.
void TaskTypeChangeAndRetry::Handle(TransferTask& task, TaskRowUpdate& update, runtime::SysTime /*now*/) const {
  task.State = TaskState::kWaiting;
  update.State = TaskState::kWaiting;
  update.RetryReason = task.Error.Text();
  update.Type = model::TaskType::kSequentialUpload;
  Condition(task, update);
}

// Stores the size and checksums the task holds on entry, so the new cloud facts must already be in
// the task when this runs. Writing them lets the next attempt compare against the current file and
// not the old one.
void DownloadTaskUpdateWithoutCheckPoint::Handle(TransferTask& task, TaskRowUpdate& update,
                                                 runtime::SysTime now) const {
  TaskRetryWithoutCheckPoint::Handle(task, update, now);
  update.Size = task.Size;
  update.CloudCrc64 = task.CloudCrc64;
  update.CloudSha1 = task.CloudSha1;
}

// The upload counterpart: size and modification time come from the task as it stands, while the
// stored hash is emptied because it belongs to the earlier content.
void UploadTaskUpdateWithoutCheckPoint::Handle(TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const {
  TaskRetryWithoutCheckPoint::Handle(task, update, now);
  update.LocalSha1 = std::string();
  update.Size = task.Size;
  update.LocalModifyAt = task.LocalModifyAt;
}

namespace {

// The tables below keep the addresses of these instances, so they need static lifetime.
const TaskRetryWithCheckPoint kDefaultHandler;
const TaskFailedImmediately kFailedHandler;
const TaskFailedImmediatelyWithoutCheckPoint kFailedWithoutCheckPointHandler;
const TaskRetryWithoutCheckPoint kRetryWithoutCheckPoint;
const TaskRecreateFileWithoutCheckPoint kRecreateFileWithoutCheckPoint;
const DownloadTaskUpdateWithoutCheckPoint kDownloadUpdateHandler;
const UploadTaskUpdateWithoutCheckPoint kUploadUpdateHandler;
const TaskTypeChangeAndRetry kTypeChangeHandler;

// A full disk is no fault of the task: retrying it alone only waits, while
// its owner stops for the disk and comes back once there is room. The
// reason is the one the owner shows.
class TaskFailedForNoSpace final : public TaskResultHandler {
 public:
  void Handle(TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const override {
    // Runs first because it sets the error's text as the reason, which the fixed reason then
    // replaces in both task and row.
    TaskFailedImmediately().Handle(task, update, now);
    task.FailReason = std::string(kNoSpaceReason);
    update.FailReason = task.FailReason;
  }
};
const TaskFailedForNoSpace kNoSpaceHandler;

// The storage holds other bytes than the file (it changed while its parts
// went up): those parts are worth nothing, so the next attempt hashes and
// sends the whole file anew. The uploader removed a file it brought into
// being, so that attempt makes a new one.
class UploadSourceChangedWithoutCheckPoint final : public TaskRetryWithoutCheckPoint {
 public:
  void Handle(TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const override {
    UploadTaskUpdateWithoutCheckPoint().Handle(task, update, now);
    task.LocalSha1.clear();
    // Only a file this upload made itself is given up. When the upload overwrites a file or
    // follows an earlier revision, the cloud file existed before, and dropping its ID would send
    // the content to a new file.
    if (!task.IsOverwritten && task.LastRevisionID.empty()) {
      task.CloudFileID.clear();
      update.CloudFileID = std::string();
    }
  }
};
const UploadSourceChangedWithoutCheckPoint kSourceChangedHandler;

// The cloud refused for now: tried again as any other failure, but never
// sooner than the answer asked.
class TaskRetryAfterRefusal final : public TaskResultHandler {
 public:
  void Handle(TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const override {
    TaskRetryWithCheckPoint().Handle(task, update, now);
    // The longer wait wins: an answer asking for 90 s moves the retry to now + 90 s, while one
    // asking for 2 s leaves the usual 10 s in place.
    if (auto wait = ve::RetryAfterOf(task.Error); wait && *wait > kRetryDelay) {
      task.NextRetryTime = now + *wait;
      update.NextRetryTime = task.NextRetryTime;
    }
  }
};
const TaskRetryAfterRefusal kRefusalHandler;

// Works from the errno the error carries, not from its identity, so a disk error wrapped by the
// transfer layers is still found. An exceeded quota counts as a full disk.
bool IsNoSpace(const clienterror::Error& err) {
  const int e = localfile::ErrnoOf(err);
  return e == ENOSPC || e == EDQUOT;
}

using Entry = std::pair<const clienterror::Error*, const TaskResultHandler*>;

// Keys are node addresses. emplace keeps the first entry for a key, so a repeated error would be
// dropped silently; the size test notices that.
HandlerMap Build(std::initializer_list<Entry> entries) {
  HandlerMap m;
  for (const auto& [err, handler] : entries) m.emplace(err->Node(), handler);
  return m;
}

}  // namespace

// Built on the first call, which C++ makes thread-safe for local statics, and only read
// afterwards.
const HandlerMap& CommonHandlerMap() {
  static const HandlerMap m = Build({
      {&ve::ErrFileSizeExceedUploadLimit, &kFailedHandler},
      {&ve::ErrForbidden, &kFailedHandler},
      {&ve::ErrForbiddenNoPermission, &kFailedHandler},
      {&ve::ErrForbiddenNoPermissionFile, &kFailedHandler},
      {&ve::ErrForbiddenNoPermissionEditFile, &kFailedHandler},
      {&ve::ErrForbiddenNoPermissionCreateFile, &kFailedHandler},
      {&ve::ErrForbiddenFileInTheRecycleBin, &kFailedHandler},
      {&ve::ErrForbiddenFileInTrashedFolder, &kFailedHandler},
      {&ve::ErrFileCategoryIsInvalid, &kFailedHandler},
      {&ve::ErrInvalidParameterName, &kFailedHandler},
      {&ve::ErrGlobalPermissionForbidden, &kFailedHandler},
      {&ve::ErrIPForbidden, &kFailedHandler},
  });
  return m;
}

// The same error can mean different things by direction: a missing cloud file makes an upload
// start a new one but fails a download.
const HandlerMap& UploadHandlerMap() {
  static const HandlerMap m = Build({
      {&ve::ErrInvalidParameterPartInfoList, &kRetryWithoutCheckPoint},
      {&ve::ErrInvalidParameterContentHash, &kUploadUpdateHandler},
      {&ve::ErrFileNotFound, &kRecreateFileWithoutCheckPoint},
      {&model::ErrLocalFileNotExist, &kFailedHandler},
      {&ve::ErrParentFileNotFound, &kFailedHandler},
      {&ve::ErrExceedMaxFilePathDepth, &kFailedHandler},
      {&ve::ErrInvalidResourceFileID, &kRecreateFileWithoutCheckPoint},
      {&ve::ErrInvalidResourceFile, &kRecreateFileWithoutCheckPoint},
      {&ve::ErrInvalidResource, &kRecreateFileWithoutCheckPoint},
      {&ve::ErrParallelUploadNotSupported, &kTypeChangeHandler},
      {&model::ErrLocalFileModified, &kUploadUpdateHandler},
      {&model::ErrSha1NotMatch, &kSourceChangedHandler},
      // The file has another revision than the one this upload replaces
      // (another device's edit came first): sending it again is refused
      // again; its owner keeps both versions.
      {&ve::ErrPreconditionFailed, &kFailedHandler},
  });
  return m;
}

const HandlerMap& DownloadHandlerMap() {
  static const HandlerMap m = Build({
      {&ve::ErrNotFound, &kFailedHandler},
      {&ve::ErrFileNotFound, &kFailedHandler},
      {&ve::ErrShareLinkCancelled, &kFailedHandler},
      {&ve::ErrInvalidQuorvParam, &kFailedHandler},
      {&ve::ErrShareLinkTokenInvalid, &kFailedHandler},
      {&ve::ErrShareLinkSaveDownloadLimitExceeded, &kFailedHandler},
      {&ve::ErrShareLinkDownloadLimitExceeded, &kFailedHandler},
      {&ve::ErrShareLinkExpired, &kFailedHandler},
      {&ve::ErrShareLinkRequireLogin, &kFailedHandler},
      {&ve::ErrNotFoundShareLink, &kFailedHandler},
      {&ve::ErrInvalidResourceSharePwd, &kFailedHandler},
      {&ve::ErrForbiddenShareLinkFileType, &kFailedHandler},
      {&model::ErrCRCNotMatch, &kRetryWithoutCheckPoint},
      {&model::ErrCloudFileSizeChanged, &kDownloadUpdateHandler},
      {&model::ErrCloudFileSHA1Changed, &kDownloadUpdateHandler},
      {&model::ErrCloudFileCrc64Changed, &kDownloadUpdateHandler},
      {&model::ErrCloudFileNameChanged, &kFailedHandler},
      {&model::ErrCloudRevisionGone, &kFailedHandler},
      {&model::ErrTempFileNotExist, &kFailedWithoutCheckPointHandler},
      {&model::ErrLocalFolderRefused, &kFailedWithoutCheckPointHandler},
      {&model::ErrLocalTargetRefused, &kFailedWithoutCheckPointHandler},
  });
  return m;
}

const TaskResultHandler& LookupHandler(const TransferTask& task) {
  // Asked before the tables and the retry limit, so a full disk keeps its own reason even when no
  // retries are left.
  if (IsNoSpace(task.Error)) return kNoSpaceHandler;
  // Comes before the tables, so an error with a retry handler fails as well once the limit is
  // reached. A limit of 0 fails on the first error.
  if (task.RetriedCount >= task.MaxRetryCount) return kFailedHandler;
  const auto* node = task.Error.Node();
  if (auto it = CommonHandlerMap().find(node); it != CommonHandlerMap().end()) return *it->second;
  const HandlerMap& own = task.Action == TransferAction::kUpload ? UploadHandlerMap() : DownloadHandlerMap();
  if (auto it = own.find(node); it != own.end()) return *it->second;
  if (ve::RefusalOf(task.Error) != ve::Refusal::kNone) return kRefusalHandler;
  return kDefaultHandler;
}

bool IsStopError(const clienterror::Error& err, TransferAction direction) {
  // Is also looks at wrapped errors, so a stop reported from inside a part still counts; the table
  // lookup does not do this.
  if (err.Is(parttransfer::ErrTransferStopped)) return true;
  return direction == TransferAction::kUpload ? err.Is(model::ErrUploadStop) : err.Is(model::ErrDownloadStop);
}

void ProcessFailedTask(const runtime::Context& ctx, const model::TransferTaskPtr& task, TransferAction direction,
                       FailedTaskSink& sink, runtime::SysTime now) {
  if (!task || !task->Error) return;
  if (IsStopError(task->Error, direction)) {
    // A pause or a cancel: the row is left as it is.
    if (direction == TransferAction::kDownload) task->Error = model::ErrDownloadStop;
    return;
  }
  TaskRowUpdate update;
  // Changes the task in memory before the row is stored, so both carry the same outcome when the
  // update lands.
  LookupHandler(*task).Handle(*task, update, now);
  // A row gone or created again meanwhile does not match; either way the
  // store holds the truth the scheduler will read.
  (void)sink.UpdateTask(ctx, task->TaskID, update);
  // Woken after the update, so that a scheduler reading the row now finds its new state.
  sink.WakeFileScheduler(task);
}

}  // namespace sylvane::datatransfer::failure
