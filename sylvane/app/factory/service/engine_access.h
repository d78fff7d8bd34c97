#pragma once

// What the RPC controllers reach of a mapping's running engine: its state,
// its two progress records and its transfer task manager; and the typed
// history query they hand to the mapping service. The engine factory hands
// these out; the controllers only read and steer. Implementations must be
// thread-safe: RPC threads, progress streams and the engine use them at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/taskmanager/statistics/statistics.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/syncengine/progress/progress.h"

namespace sylvane::datatransfer::taskmanager {
class TaskManager;
}

namespace sylvane::app::factory {

// Directions of the task manager.
inline constexpr int kDirectionUpload = 1;
inline constexpr int kDirectionDownload = 2;

// One engine's transfer task manager. A direction other than 1 or 2 makes
// the single-direction operations do nothing and succeed.
class TransferTaskManager {
 public:
  using ProgressFunc = std::function<void(const datatransfer::model::Progress&)>;
  using TaskList = std::pair<std::vector<datatransfer::model::TransferTaskPtr>, datatransfer::statistics::Statistics>;

  virtual ~TransferTaskManager() = default;
  virtual clienterror::Error PauseTransferTask(const runtime::Context& ctx, int direction, const std::string& id) = 0;
  virtual clienterror::Error ResumeTransferTask(const runtime::Context& ctx, int direction, const std::string& id) = 0;
  virtual clienterror::Error ResolveFailedTask(const runtime::Context& ctx, int direction, const std::string& id) = 0;
  virtual clienterror::Error PauseAllTransferTask(const runtime::Context& ctx, int direction) = 0;
  virtual clienterror::Error ResumeAllTransferTask(const runtime::Context& ctx, int direction) = 0;
  virtual clienterror::Error ResolveAllFailedTask(const runtime::Context& ctx, int direction) = 0;
  // The page of tasks and the whole direction's statistics.
  virtual clienterror::Result<TaskList> ListTransferTask(const runtime::Context& ctx, int direction,
                                                         const datatransfer::dao::ListTaskOption& opt) = 0;
  virtual datatransfer::statistics::Statistics GetStatistics(int direction) = 0;
  // `f` runs on the task manager's progress thread and must not block.
  // Each call is a subscription of its own.
  virtual std::uint64_t SubscribeTaskProgress(int direction, runtime::Duration interval, ProgressFunc f) = 0;
  // After it returns no new call of that subscription starts.
  virtual void UnsubscribeTaskProgress(int direction, std::uint64_t subscription) = 0;
};
using TransferTaskManagerPtr = std::shared_ptr<TransferTaskManager>;

// The process's task manager behind the interface above.
TransferTaskManagerPtr WrapTaskManager(std::shared_ptr<datatransfer::taskmanager::TaskManager> tm);
// A stopped engine's task manager, for reading: listings, statistics and
// progress subscriptions reach it; pausing, resuming and resolving answer
// ErrSyncEngineStopped, as for a stopped mapping.
TransferTaskManagerPtr WrapStoppedTaskManager(std::shared_ptr<datatransfer::taskmanager::TaskManager> tm);

// A running engine as the controllers read it.
class SyncEngineView {
 public:
  virtual ~SyncEngineView() = default;
  // The engine's state number (1 "Init" ... 9 "Resuming").
  virtual int GetState() = 0;
  // "upload" or "download"; never null.
  virtual progress::ProgressPtr Progress(std::string_view direction) = 0;
  virtual TransferTaskManagerPtr TaskManager() = 0;
  // Why the running engine is not done although it has nothing to do (the
  // paths on which the sides differ); empty otherwise.
  virtual std::string PendingReason() { return {}; }
};
using SyncEngineViewPtr = std::shared_ptr<SyncEngineView>;

// A column of the history table and its direction; the column is always
// one of HistoryOrderColumns(), so no outside text reaches a query.
struct HistoryOrderTerm {
  std::string_view Column;
  bool Desc = false;
  friend bool operator==(const HistoryOrderTerm&, const HistoryOrderTerm&) = default;
};

// Columns of a mapping's history table.
std::span<const std::string_view> HistoryOrderColumns();

// Reads "column [asc|desc][, ...]" (terms separated by commas, words by
// blanks, directions in lower case) against HistoryOrderColumns(); nothing
// when any term fails.
std::optional<std::vector<HistoryOrderTerm>> ParseHistoryOrder(std::string_view text);

// A listing of one mapping's history; absent filters add no condition.
struct HistoryQuery {
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::vector<HistoryOrderTerm> Order;
  std::optional<runtime::Time> FromTime;  // end time, inclusive
  std::optional<runtime::Time> ToTime;    // end time, exclusive
  std::optional<std::string> Direction;
  std::optional<std::string> Action;
};

}  // namespace sylvane::app::factory
