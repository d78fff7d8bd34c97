#pragma once

// What the engine and its components call of their neighbours: the
// transfer task manager, the sync operation handlers and the shell's
// configuration store. Only the operations the engine uses are here; the
// neighbours implement them. Every implementation must be thread-safe (the
// engine, its progress thread and its handlers call them concurrently).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/syncoperation/sync_operation.h"

namespace sylvane::components {

// The task manager's directions.
enum class TransferAction : std::int32_t { Upload = 1, Download = 2 };

struct TaskStatistics {
  std::int64_t TaskCount = 0;
  std::int64_t FailedTaskCount = 0;
  std::int64_t TransferredSize = 0;
  std::int64_t TotalSize = 0;
};

// A direction's progress record from the subscription; only the speed is read.
struct TaskProgress {
  std::int64_t TotalSpeed = 0;  // bytes per second
};

struct TransferTaskInfo {
  std::string TaskID;
};

// Task state 3: failed.
inline constexpr std::int32_t kTaskStateFail = 3;

struct ListTaskOption {
  std::vector<std::int32_t> States;
};

using TaskProgressHandler = std::function<void(const TaskProgress&)>;

class TaskManager {
 public:
  virtual ~TaskManager() = default;
  virtual void StartProcessTask() = 0;
  virtual void StopProcessTask() = 0;
  virtual clienterror::Error PauseAllTransferTask(const runtime::Context& ctx, TransferAction action) = 0;
  virtual clienterror::Error ResumeAllTransferTask(const runtime::Context& ctx, TransferAction action) = 0;
  virtual clienterror::Result<std::vector<TransferTaskInfo>> ListTransferTask(const runtime::Context& ctx,
                                                                              TransferAction action,
                                                                              const ListTaskOption& opt) = 0;
  virtual clienterror::Error CancelTransferTask(const runtime::Context& ctx, TransferAction action,
                                                const std::string& taskID) = 0;
  virtual void SetMaxSpeed(std::int64_t speed, TransferAction action) = 0;
  virtual void SetTransferRoutineCount(std::uint32_t count, TransferAction action) = 0;
  virtual TaskStatistics GetStatistics(TransferAction action) = 0;
  // The handler is called on the task manager's progress thread; the
  // returned id names the subscription for Unsubscribe.
  virtual std::int64_t SubscribeTaskProgress(TransferAction action, runtime::Duration interval,
                                             TaskProgressHandler handler) = 0;
  virtual void UnsubscribeTaskProgress(TransferAction action, std::int64_t subscription) = 0;
  // Stops and closes both directions and their databases.
  virtual void Destroy() = 0;
};
using TaskManagerPtr = std::shared_ptr<TaskManager>;

// One direction's operation handler as the engine drives it.
class SyncOperationHandler {
 public:
  virtual ~SyncOperationHandler() = default;
  virtual clienterror::Error Start() = 0;
  // Ends the handler's thread and waits for it; idempotent.
  virtual void Stop() = 0;
  // Dropped when the handler is not running; otherwise waits until the
  // handler's queue takes it or the handler stops.
  virtual void Push(syncoperation::SyncOperationPtr op) = 0;
  // Waits until the handler has taken an end marker or has stopped.
  virtual void WaitEndOperationNotify() = 0;
  // Backup upload handlers only: whether local deletions reach the cloud.
  virtual void SetEnableDelete(bool) {}
};
using SyncOperationHandlerPtr = std::shared_ptr<SyncOperationHandler>;

// The shell's configuration store.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual bool GetEnableRapidProof(const std::string& domainID, const std::string& userID) = 0;
  // "delta_cursor_exp_time" in seconds; 0 when absent.
  virtual std::int64_t GetDeltaCursorExpTime() = 0;
};
using ConfigStorePtr = std::shared_ptr<ConfigStore>;

// "download" selects the download side; every other text the upload side.
inline bool IsDownload(std::string_view direction) { return direction == "download"; }

}  // namespace sylvane::components
