#pragma once

// The one entry to a user's transfer task manager: an upload and a download
// manager over the user's transfer folder, with their policies, the
// uploaders and the downloader, reached by direction (1 upload, 2
// download). Operations on one direction only (pause, cancel, ...) do
// nothing for any other value; queries (statistics, listing, ...) take any
// value other than upload as download. Thread-safe; Start, Stop and the
// destructor from the owner. Stop is final.
//
//   TaskManagerOption o; o.DomainID = "d"; o.UserID = "u"; o.DbDir = dir; o.Vesk = facade;
//   auto tm = TaskManager::New(std::move(o));
//   (*tm)->RegisterUploadCallback(cb);
//   (*tm)->StartProcessTask();
//   (*tm)->CreateUploadTransferTask(ctx, task);

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/singlefiletransfer/callback/transfer_callback.h"
#include "sylvane/common/datatransfer/taskmanager/base/base_task_manager.h"
#include "sylvane/common/datatransfer/taskmanager/statistics/statistics.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::vesk::v2 {
class Vesk;
}  // namespace sylvane::vesk::v2

namespace sylvane::datatransfer::connpool {
class HttpConn;
}  // namespace sylvane::datatransfer::connpool

namespace sylvane::datatransfer::taskmanager {

class DirectionTaskManager;

// Refused domain or user ids (they name folders).
inline const clienterror::Code ErrInvalidTaskManagerOption{"ErrInvalidTaskManagerOption"};

struct TaskManagerOption {
  runtime::Context Ctx = runtime::Context::Background();
  std::string DomainID;
  std::string UserID;
  std::string DbDir;  // the stores live under DbDir/DomainID/UserID/{upload,download}
  std::shared_ptr<::sylvane::vesk::v2::Vesk> Vesk;
  std::shared_ptr<connpool::HttpConn> Conn;  // made with the standard settings when absent
  log::Logger Logger;
  std::shared_ptr<runtime::Clock> Clock = runtime::SystemClock();
  std::int32_t UploadWorkers = 5;
  std::int32_t DownloadWorkers = 5;
  std::int64_t UploadMaxSpeed = -1;  // bytes per second; negative: none
  std::int64_t DownloadMaxSpeed = -1;
  std::int64_t SmallFileSize = 4 << 20;
  std::int64_t MiddleFileSize = std::int64_t{1} << 30;
  bool HistoryEnable = true;
  bool UseMemoryDao = false;
  bool RapidProofEnable = false;
  bool DisableAlreadyDownloadCheck = false;
};

class TaskManager {
 public:
  static clienterror::Result<std::unique_ptr<TaskManager>> New(TaskManagerOption opts);
  ~TaskManager();  // stops and closes the stores
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  [[nodiscard]] clienterror::Error CreateUploadTransferTask(const runtime::Context& ctx,
                                                            const model::TransferTaskPtr& task);
  [[nodiscard]] clienterror::Error CreateDownloadTransferTask(const runtime::Context& ctx,
                                                              const model::TransferTaskPtr& task);
  // In place of the upload task of the same id, stopped first, in one write.
  [[nodiscard]] clienterror::Error ReplaceUploadTransferTask(const runtime::Context& ctx,
                                                             const model::TransferTaskPtr& task);
  // Folder transfers: the scan workers expand the folder level by level into
  // file tasks. The store sets the record's TaskID and CreateTime.
  [[nodiscard]] clienterror::Error CreateUploadTransferTask(const runtime::Context& ctx,
                                                            const std::shared_ptr<model::UploadScanTask>& folder);
  [[nodiscard]] clienterror::Error CreateDownloadTransferTask(const runtime::Context& ctx,
                                                              const std::shared_ptr<model::DownloadScanTask>& folder);
  [[nodiscard]] clienterror::Error PauseTransferTask(const runtime::Context& ctx, int direction, const std::string& id);
  [[nodiscard]] clienterror::Error ResumeTransferTask(const runtime::Context& ctx, int direction,
                                                      const std::string& id);
  [[nodiscard]] clienterror::Error CancelTransferTask(const runtime::Context& ctx, int direction,
                                                      const std::string& id);
  [[nodiscard]] clienterror::Error ResolveFailedTask(const runtime::Context& ctx, int direction, const std::string& id);
  [[nodiscard]] clienterror::Error PauseAllTransferTask(const runtime::Context& ctx, int direction);
  [[nodiscard]] clienterror::Error ResumeAllTransferTask(const runtime::Context& ctx, int direction);
  [[nodiscard]] clienterror::Error CancelAllTransferTask(const runtime::Context& ctx, int direction);
  [[nodiscard]] clienterror::Error ResolveAllFailedTask(const runtime::Context& ctx, int direction);

  // The listing and then the direction's statistics.
  clienterror::Result<std::pair<std::vector<model::TransferTaskPtr>, statistics::Statistics>> ListTransferTask(
      const runtime::Context& ctx, int direction, const dao::ListTaskOption& opt);
  statistics::Statistics GetStatistics(int direction);
  TransferredSizes GetTransferredSize(int direction);
  std::vector<model::TransferTaskPtr> GetProcessingTaskList(int direction);
  std::int64_t GetHistoryCount(int direction);

  void RegisterUploadCallback(std::shared_ptr<callback::TransferCallback> cb);
  void RegisterDownloadCallback(std::shared_ptr<callback::TransferCallback> cb);
  void UnregisterTransferCallback(const callback::TransferCallback* cb);

  // Each call is a subscription of its own on the direction's reports.
  SubscriptionId SubscribeTaskProgress(int direction, runtime::Duration interval, TaskProgressLoop::Subscriber f);
  void UnsubscribeTaskProgress(int direction, SubscriptionId id);

  // Upload only: the allow-list of file names (the compile error, if any)
  // and the largest file; other directions do nothing.
  [[nodiscard]] clienterror::Error AllowUploadFileCategoryRegex(const std::string& pattern, int direction);
  void SetMaxFileSize(std::int64_t size, int direction);
  // Both policies; tasks created afterwards carry the flags.
  void EnableTrace(bool on);
  // Internal URLs for transfers and the facade's VPC endpoint, or back.
  void SetUseVpc(bool on);
  bool GetUseVpc() const;
  std::shared_ptr<::sylvane::vesk::v2::Vesk> GetVesk() const { return opts_.Vesk; }
  dao::HistoryDao* GetHistoryDao(int direction);

  void SetTransferRoutineCount(std::int32_t count, int direction);
  void SetMaxSpeed(std::int64_t limit, int direction);
  void StartProcessTask();
  void StopProcessTask();

  DirectionTaskManager& Upload() { return *utm_; }
  DirectionTaskManager& Download() { return *dtm_; }

 private:
  TaskManager() = default;
  // Null for a direction that is neither.
  DirectionTaskManager* Exact(int direction);
  DirectionTaskManager& Either(int direction);

  struct Machinery;
  TaskManagerOption opts_;
  std::shared_ptr<Machinery> machinery_;
  std::unique_ptr<DirectionTaskManager> utm_;
  std::unique_ptr<DirectionTaskManager> dtm_;
};

}  // namespace sylvane::datatransfer::taskmanager
