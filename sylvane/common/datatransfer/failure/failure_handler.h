#pragma once

// What becomes of a file task whose transfer failed: its error is looked up
// in three fixed tables (common, upload, download) and the handler found
// decides — fail now, retry later with or without the parts done so far,
// retry with a new cloud file, retry at once as a sequential upload, or
// store changed file facts and retry. A handler changes the task in memory
// and fills the conditional row update; the dispatch stores it and wakes
// the direction's file scheduler. Tables and handlers are built once and
// only read: every function here may run on any thread at once.
//
//   ProcessFailedTask(ctx, task, TransferAction::kUpload, sink, clock.Now());

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::failure {

// The fail reason of a task that found its disk full.
inline constexpr std::string_view kNoSpaceReason = "ErrNoSpace";

// How long a retried task waits before it is runnable again.
inline constexpr runtime::Duration kRetryDelay = std::chrono::seconds(10);

// The columns a handler writes (unset: left alone) and the condition that
// keeps the update to the same incarnation of the row.
struct TaskRowUpdate {
  std::optional<model::TaskState> State;
  std::optional<std::string> FailReason;
  std::optional<std::string> RetryReason;
  std::optional<std::string> ActionID;
  std::optional<int> RetriedCount;
  std::optional<runtime::SysTime> NextRetryTime;
  std::optional<std::string> CloudFileID;
  std::optional<model::TaskType> Type;
  std::optional<std::int64_t> Size;
  std::optional<std::string> CloudCrc64;
  std::optional<std::string> CloudSha1;
  std::optional<std::string> LocalSha1;
  std::optional<runtime::SysTime> LocalModifyAt;
  // Condition: the row's "create_time" equals this.
  std::optional<runtime::SysTime> WhereCreateTime;
};

// Stateless; one instance serves every task and thread.
class TaskResultHandler {
 public:
  virtual ~TaskResultHandler() = default;
  // `now` is the time of the failure.
  virtual void Handle(model::TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const = 0;
};

class TaskFailedImmediately final : public TaskResultHandler {
 public:
  void Handle(model::TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const override;
};
class TaskFailedImmediatelyWithoutCheckPoint final : public TaskResultHandler {
 public:
  void Handle(model::TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const override;
};
class TaskRetryWithCheckPoint final : public TaskResultHandler {
 public:
  void Handle(model::TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const override;
};
class TaskRetryWithoutCheckPoint : public TaskResultHandler {
 public:
  void Handle(model::TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const override;
};
class TaskRecreateFileWithoutCheckPoint final : public TaskRetryWithoutCheckPoint {
 public:
  void Handle(model::TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const override;
};
class TaskTypeChangeAndRetry final : public TaskResultHandler {
 public:
  void Handle(model::TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const override;
};
class DownloadTaskUpdateWithoutCheckPoint final : public TaskRetryWithoutCheckPoint {
 public:
  void Handle(model::TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const override;
};
class UploadTaskUpdateWithoutCheckPoint final : public TaskRetryWithoutCheckPoint {
 public:
  void Handle(model::TransferTask& task, TaskRowUpdate& update, runtime::SysTime now) const override;
};

// Error value (by identity) -> handler.
using HandlerMap = std::unordered_map<const clienterror::ErrorNode*, const TaskResultHandler*>;
const HandlerMap& CommonHandlerMap();
const HandlerMap& UploadHandlerMap();
const HandlerMap& DownloadHandlerMap();

// The handler for the task's error: the tables while retries are left
// (common first, then the task's direction), else the fail handler. The
// error itself is compared, never what it wraps. A cloud refusal in no
// table is retried as the default is, at the earliest when its answer's
// Retry-After has passed.
const TaskResultHandler& LookupHandler(const model::TransferTask& task);

// Whether the error is (or wraps) a stop of a transfer in that direction.
bool IsStopError(const clienterror::Error& err, model::TransferAction direction);

// Where the dispatch stores the update and which scheduler it wakes.
// Implementations must be thread-safe.
class FailedTaskSink {
 public:
  virtual ~FailedTaskSink() = default;
  virtual clienterror::Error UpdateTask(const runtime::Context& ctx, const std::string& taskID,
                                        const TaskRowUpdate& update) = 0;
  virtual void WakeFileScheduler(const model::TransferTaskPtr& task) = 0;
};

// Runs the task's handler, stores the update (its outcome is ignored: the
// row keeps whatever the store holds) and wakes the file scheduler. A stop
// error changes nothing; a download's becomes ErrDownloadStop.
void ProcessFailedTask(const runtime::Context& ctx, const model::TransferTaskPtr& task, model::TransferAction direction,
                       FailedTaskSink& sink, runtime::SysTime now);

}  // namespace sylvane::datatransfer::failure
