/*
 * Fills history rows from transfer tasks, hashes scan tasks into ids and keeps a smoothed speed
 * for running tasks. The ids come from Md5Hex over joined fields, so changing one of those fields
 * gives another id. The speed code compares the task's atomic counter with the reading kept from
 * the previous update, so each result depends on the one before.
 */
#include "sylvane/common/datatransfer/model/records.h"

#include <chrono>

namespace sylvane::datatransfer::model {

namespace {
std::string ScanBaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

HistoryEntry GetHistoryEntry(const TransferTask& task) {
  HistoryEntry h;
  h.LocalPath = task.LocalPath;
  h.FileName = task.GetFileName();
  h.Action = std::string(TransferActionName(task.Action));
  h.FileType = "file";
  h.DomainID = task.DomainID;
  h.UserID = task.UserID;
  h.DriveID = task.CloudDriveID;
  h.CloudParentFileID = task.CloudParentFileID;
  h.CloudFileID = task.CloudFileID;
  h.ShareID = task.CloudShareID;
  h.ShareLinkID = task.CloudShareID;
  h.IsRapidUpload = task.RapidUpload;
  h.StartTime = task.StartTime;
  h.EndTime = task.EndTime;
  h.FileSize = task.Size;
  h.TransmittedSize = task.Size;
  // Written as completed whatever task.State holds, so call this only for a finished task.
  h.State = static_cast<int>(TaskState::kCompleted);
  h.CustomInfo = task.CustomInfo;
  return h;
}

std::string UploadScanTask::GetTaskID() const {
  return Md5Hex(LocalPath + "-" + CloudDriveID + "-" + CloudShareID + "-" + CloudParentFileID + "-" + CloudFileName);
}

std::string UploadScanTask::GetFileName() const {
  return CloudFileName.empty() ? ScanBaseName(LocalPath) : CloudFileName;
}

std::string DownloadScanTask::GetTaskID() const {
  return Md5Hex(LocalPath + "-" + CloudDriveID + "-" + CloudShareID + "-" + CloudFileID);
}

void TaskProgress::Update(const std::shared_ptr<TransferTask>& task, runtime::SysTime now) {
  Task = task;
  const std::int64_t current = task->TransferredSize.load();
  const std::int64_t delta = current - TransferredSize;
  // Without an earlier update the first rate spans the time since the task started.
  if (LastTime == runtime::SysTime{}) LastTime = task->StartTime;
  if (delta > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - LastTime).count();
    if (elapsed > 0) {
      const std::int64_t rate = delta * 1000 / elapsed;
      // With an old speed of 1000, 500 bytes in 250 ms give a rate of 2000 and a new speed of
      // 1200.
      Speed = Speed <= 0 ? rate : (Speed * 80 + rate * 20) / 100;
    }
  }
  // Moves on even when no bytes came, so an idle stretch leaves Speed as it was and is not counted
  // in the next rate.
  LastTime = now;
  TransferredSize = current;
}

}  // namespace sylvane::datatransfer::model
