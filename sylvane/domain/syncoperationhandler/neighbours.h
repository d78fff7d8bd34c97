#pragma once

// What the sync operation handlers call of their neighbours, and no more:
// the transfer task manager (download tasks created and cancelled by the
// download handler) and the drive facade (renames of cloud items). The
// engine hands in adapters over the real ones; tests hand in recording
// fakes. Implementations must be thread-safe: handler threads and transfer
// threads call them at once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/syncengine/components/neighbours.h"

namespace sylvane::vesk::v2 {
class Vesk;
}  // namespace sylvane::vesk::v2

namespace sylvane::syncoperationhandler {

// The download task the handler asks for; everything else is the task
// manager's to fill.
struct DownloadTaskRequest {
  std::int32_t Action = 2;  // download
  std::int32_t State = 0;   // waiting
  std::string LocalPath;
  std::int64_t Size = 0;
  std::int64_t CloudFileSize = 0;
  std::string CloudDriveID;
  std::string CloudShareID;
  std::string CloudFileID;
  std::string CloudRevisionID;
  std::string CloudCrc64;
  std::string CustomInfo;  // the operation's id
  idgenerator::SequenceID SeqID;

  // "d-" and the MD5 of local path, drive, share, file, revision and action.
  std::string TaskID() const;
  // Where the download is written before its final rename: beside the
  // target, under the task id.
  std::string TempPath() const;
};

// The upload task the handler asks for: a new file (by parent) or a
// changed one (with its cloud id).
struct UploadTaskRequest {
  std::int32_t Action = 1;  // upload
  std::string LocalPath;
  std::string CloudDriveID;
  std::string CloudShareID;
  std::string CloudParentFileID;
  std::string CloudFileID;
  std::string CloudFileName;
  runtime::Time LocalModifyAt;
  std::int64_t Size = 0;
  idgenerator::SequenceID SeqID;
  // The local file's id, so its completion can find it after a rename.
  std::uint64_t Ino = 0;
  std::string CheckNameMode = "overwrite";
  // The cloud revision a new revision of CloudFileID goes on top of: the
  // service refuses the upload once the file has another one. Empty for a
  // new file, and where the local file replaces whatever the cloud holds.
  std::string LastRevisionID;
  std::string UserMeta;
  std::string UserTags;  // JSON text, as stored for the user

  // "u-" and the MD5 of local path, drive, share, parent, name and action.
  std::string TaskID() const;
};

// What a transfer reports of its task to the engine's callbacks. Zero times
// are unknown times.
struct TransferReport {
  std::string TaskID;
  std::int32_t Action = 0;  // 1 upload, 2 download
  std::int32_t State = 0;   // the task's state: 3 fail, 4 completed, 5 retry, ...
  std::string LocalPath;
  std::string TempPath;  // a download's temporary file
  std::uint64_t Ino = 0;
  std::string CloudFileName;
  std::string CloudFileID;
  std::string CloudParentFileID;
  std::string CloudDriveID;
  std::string CloudShareID;
  std::string CloudRevisionID;
  runtime::Time LocalModifyAt;
  runtime::Time CloudModifyAt;
  // An upload's completion: the folder and name the cloud holds the file
  // under then (another device may have moved it since the create).
  std::string CompletedParentFileID;
  std::string CompletedFileName;
  std::int64_t Size = 0;
  std::string LocalSha1;
  std::string CloudSha1;
  idgenerator::SequenceID SeqID;
  bool RapidUpload = false;
  bool IsOverwritten = false;
  // A new file's upload was refused: another item held the name, and
  // CloudFileID names that item.
  bool ExistedInCloud = false;
  std::string CustomInfo;
  runtime::Time StartTime;
  runtime::Time EndTime;
  clienterror::Error Error;  // why a failed task failed
};

inline constexpr std::int32_t kTaskFail = 3;
inline constexpr std::int32_t kTaskCompleted = 4;

// The life of one transfer as the engine hears it; called on the task
// manager's worker and part threads, several tasks at once.
class OperationTransferCallback {
 public:
  virtual ~OperationTransferCallback() = default;
  virtual void OnFileCreated(const TransferReport& task) = 0;
  virtual void OnPartCompleted(const runtime::Context& ctx, const TransferReport& task, std::int64_t partSize) = 0;
  virtual void OnTaskBegin(const TransferReport& task) = 0;
  virtual void OnTaskCanceled(const TransferReport& task) = 0;
  virtual void OnTaskComplete(const TransferReport& task) = 0;
  // A download is about to replace what stands at its LocalPath; an error
  // stops it (the task fails and is retried).
  virtual clienterror::Error OnBeforeRename(const TransferReport&) { return {}; }
  // A download's folder is missing and is about to be made; an error keeps
  // it from being made and fails the task at once.
  virtual clienterror::Error OnBeforeMakeFolder(const TransferReport&) { return {}; }
  // A download's earlier working file (Ino) is no longer at TempPath.
  virtual void OnWorkingFileMissing(const TransferReport&) {}
};
using OperationTransferCallbackPtr = std::shared_ptr<OperationTransferCallback>;

class OperationTaskManager {
 public:
  virtual ~OperationTaskManager() = default;
  virtual clienterror::Error CreateDownloadTransferTask(const runtime::Context& ctx,
                                                        const DownloadTaskRequest& task) = 0;
  // ErrTaskAlreadyExisted (below) when the store holds a task of that id.
  virtual clienterror::Error CreateUploadTransferTask(const runtime::Context& ctx, const UploadTaskRequest& task) = 0;
  // In place of the stored task of the same id (stopped first), in one
  // write: a stop in between never leaves the upload without its task.
  virtual clienterror::Error ReplaceUploadTransferTask(const runtime::Context& ctx, const UploadTaskRequest& task) = 0;
  virtual clienterror::Error CancelTransferTask(const runtime::Context& ctx, components::TransferAction action,
                                                const std::string& taskID) = 0;
  virtual void RegisterUploadCallback(OperationTransferCallbackPtr cb) = 0;
  virtual void UnRegisterUploadCallback(const OperationTransferCallbackPtr& cb) = 0;
  virtual void RegisterDownloadCallback(OperationTransferCallbackPtr cb) = 0;
  virtual void UnRegisterDownloadCallback(const OperationTransferCallbackPtr& cb) = 0;
};
using OperationTaskManagerPtr = std::shared_ptr<OperationTaskManager>;

SYLVANE_ERROR_CODE(ErrorTaskAlreadyExisted);

// A cloud item as the drive answers for it.
struct CloudFile {
  std::string DriveID;
  std::string ParentFileID;
  std::string FileID;
  std::string Name;
  std::string RevisionID;
  std::string Type;       // "file" or "folder"
  std::string UpdatedAt;  // RFC 3339 with milliseconds
  std::string Hash;       // upper-case SHA-1 of a file's content; may be empty
  std::int64_t Size = 0;
};

// The answer to a folder creation; Exist: the name was taken and the ids
// are those of the item holding it.
struct CreatedDir {
  std::string DriveID;
  std::string ParentFileID;
  std::string FileID;
  std::string FileName;
  std::string RevisionID;
  std::string Type;
  bool Exist = false;
};

struct CreateDirOptions {
  bool HasUserMeta = false;
  std::string UserMeta;
  bool HasUserTags = false;
  std::vector<std::pair<std::string, std::string>> UserTags;  // key, value
};

struct TrashOptions {
  bool CheckFolderEmpty = false;
  std::string RevisionID;  // empty: not sent
};

struct CloudUser {
  std::string DomainID;
  std::string UserID;
};

class OperationVesk {
 public:
  virtual ~OperationVesk() = default;
  // Renames the cloud item; the answer's record is not needed here.
  virtual clienterror::Error Rename(const runtime::Context& ctx, const std::string& driveID, const std::string& fileID,
                                    const std::string& newName) = 0;
  // The same, with the item as it now stands.
  virtual clienterror::Result<CloudFile> RenameFile(const runtime::Context& ctx, const std::string& driveID,
                                                    const std::string& fileID, const std::string& newName) = 0;
  // Refuses a taken name (the answer then says Exist).
  virtual clienterror::Result<CreatedDir> CreateDir(const runtime::Context& ctx, const std::string& driveID,
                                                    const std::string& parentFileID, const std::string& name,
                                                    const CreateDirOptions& opts) = 0;
  // The cloud may rename the moved item on a clash.
  virtual clienterror::Error Move(const runtime::Context& ctx, const std::string& driveID, const std::string& fileID,
                                  const std::string& toParentFileID, const std::string& newName) = 0;
  virtual clienterror::Error Trash(const runtime::Context& ctx, const std::string& driveID, const std::string& fileID,
                                   const TrashOptions& opts) = 0;
  virtual clienterror::Result<CloudFile> GetFile(const runtime::Context& ctx, const std::string& driveID,
                                                 const std::string& fileID, const std::string& revisionID) = 0;
  // Request id to "the file is gone" (missing or in the recycle bin).
  virtual clienterror::Result<std::map<std::string, bool>> BatchGetFileNotFound(
      const runtime::Context& ctx, const std::vector<std::string>& ids, const std::vector<std::string>& driveIDs,
      const std::vector<std::string>& shareIDs, const std::vector<std::string>& fileIDs) = 0;
  virtual CloudUser GetUserInfo() const = 0;
};

// The per-user settings attached to what the upload side creates.
class UserSettings {
 public:
  virtual ~UserSettings() = default;
  virtual std::string GetUserMeta(const std::string& domainID, const std::string& userID) = 0;
  virtual std::string GetUserTags(const std::string& domainID, const std::string& userID) = 0;
};
using UserSettingsPtr = std::shared_ptr<UserSettings>;
using OperationVeskPtr = std::shared_ptr<OperationVesk>;

// The handlers' drive calls through the user's facade.
OperationVeskPtr NewFacadeOperationVesk(std::shared_ptr<vesk::v2::Vesk> facade);

}  // namespace sylvane::syncoperationhandler
