#pragma once

// The other records of the transfer task manager: the history row of a
// finished transfer, the folder-expansion (scan) tasks and the speed
// bookkeeping of running tasks. Plain values without locks: whoever holds
// one owns it (TaskProgress is updated by the progress loop alone).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/runtime/clock.h"

namespace sylvane::datatransfer::model {

// One finished transfer (table "history"). Not the sync engine's record of
// the same name.
struct HistoryEntry {
  std::uint32_t ID = 0;  // assigned on insert
  std::string LocalPath;
  std::string FileName;
  std::string Action;    // "upload" or "download"
  std::string FileType;  // "file"
  std::string DomainID;
  std::string UserID;
  std::string DriveID;
  std::string CloudParentFileID;
  std::string CloudFileID;
  std::string ShareID;
  std::string ShareLinkID;
  bool IsRapidUpload = false;
  runtime::SysTime StartTime{};
  runtime::SysTime EndTime{};
  std::int64_t FileSize = 0;
  std::int64_t TransmittedSize = 0;  // run time only
  std::int64_t TransSpeed = 0;
  int State = 0;
  std::string Error;
  std::string CustomInfo;

  static constexpr std::string_view TableName() { return "history"; }
};

// The history row of a completed task.
HistoryEntry GetHistoryEntry(const TransferTask& task);

// Expansion of one local folder into upload tasks (table "ust").
struct UploadScanTask {
  std::string TaskID;
  std::string ParentTaskID;
  runtime::SysTime CreateTime{};
  std::string LocalPath;
  std::uint64_t Ino = 0;
  runtime::SysTime LocalModifyAt{};
  std::string CloudDriveID;
  std::string CloudShareID;
  std::string CloudParentFileID;
  std::string CloudFileID;
  std::string CloudRevisionID;
  std::string CloudFileName;
  int MaxCurrency = 0;
  std::int64_t MaxSpeed = 0;
  int MaxRetryCount = 0;
  int RetriedCount = 0;
  runtime::SysTime NextRetryTime{};
  int Priority = 0;
  std::string CheckNameMode;
  int IsPaused = 0;
  TaskState State = TaskState::kWaiting;
  std::string Error;
  int DomainMode = 0;
  bool IgnoreRapidUpload = false;
  std::string CustomInfo;
  std::string TraceID;

  // MD5 of local path, drive, share, cloud parent and cloud name; computed
  // afresh on every call.
  std::string GetTaskID() const;
  // CloudFileName, or the base name of LocalPath when that is empty.
  std::string GetFileName() const;
  static constexpr std::string_view TableName() { return "ust"; }
};

// Expansion of one cloud folder into download tasks (table "dst").
struct DownloadScanTask {
  std::string TaskID;
  std::string ParentTaskID;
  runtime::SysTime CreateTime{};
  std::string LocalPath;
  std::uint64_t Ino = 0;
  runtime::SysTime LocalModifyAt{};
  std::string CloudDriveID;
  std::string CloudShareID;
  std::string CloudParentFileID;
  std::string CloudFileID;
  std::string CloudRevisionID;
  std::string CloudFileName;
  int MaxCurrency = 0;
  std::int64_t MaxSpeed = 0;
  int MaxRetryCount = 0;
  int RetriedCount = 0;
  runtime::SysTime NextRetryTime{};
  int Priority = 0;
  int IsPaused = 0;
  TaskState State = TaskState::kWaiting;
  std::string Error;
  std::string CheckNameMode;
  int DomainMode = 0;
  std::string DomainID;
  std::string UserID;
  std::string ApiEndpoint;
  std::string ApiVPCEndpoint;
  std::string CustomInfo;
  std::string TraceID;

  // MD5 of local path, drive, share and cloud file; computed afresh.
  std::string GetTaskID() const;
  static constexpr std::string_view TableName() { return "dst"; }
};

// Speed bookkeeping of one running task.
struct TaskProgress {
  std::shared_ptr<TransferTask> Task;
  runtime::SysTime LastTime{};
  std::int64_t TransferredSize = 0;
  std::int64_t Speed = 0;  // bytes per second, smoothed 80/20

  // Takes the task's progress at `now`: the first rate is taken as it is,
  // later ones weigh 20 against 80 for the old speed. Bytes that arrive in
  // the millisecond of the last update count but move no speed.
  void Update(const std::shared_ptr<TransferTask>& task, runtime::SysTime now);
};

// What a progress subscriber receives.
struct Progress {
  std::vector<std::shared_ptr<TaskProgress>> Tasks;
  std::int64_t TotalSpeed = 0;
};

}  // namespace sylvane::datatransfer::model
