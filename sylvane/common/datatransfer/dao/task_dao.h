#pragma once

// The task store of one direction of a user's transfer task manager: the
// tables "task" and "part" of the file "task", with cached counters. The
// store lock orders writers (insert, delete, update, the bulk writes, a
// statistics recount) against readers (get, list, cached statistics);
// thread-safe, shared by the scheduler, the workers, the callbacks and the
// control calls. A worker claims a task with one conditional update:
//
//   UpdateTaskOption claim;
//   claim.SetState(TaskState::kProcessing)
//       .AddCondition("create_time", task.CreateTime)
//       .AddCondition("paused", std::int64_t{0})
//       .AddCondition("state", {TaskState::kWaiting, TaskState::kRetry});
//   if (auto err = dao.UpdateTask(ctx, task.TaskID, claim)) ...  // ErrorTaskNotFound: lost

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::dao {

// The run-time fields of a task that an in-memory store keeps for it.
struct TaskMemInfo {
  std::shared_ptr<model::ReaderAt> Reader;
  std::shared_ptr<model::WriterAt> Writer;
  std::shared_ptr<model::TaskCallback> Callback;
};

// "task.finished" could not be written.
SYLVANE_ERROR_CODE(ErrFinishedTaskNote);

class FileTransferTaskDao {
 public:
  // Opens `folder`/"task" (in memory when asked) with its tables.
  static clienterror::Result<std::unique_ptr<FileTransferTaskDao>> New(
      const std::string& folder, log::Logger logger, bool inMemory,
      std::shared_ptr<runtime::Clock> clock = runtime::SystemClock());

  // Gives the task its id, CreateTime (now) and CreateID and stores it; a
  // second insert of an id is ErrorTaskAlreadyExisted.
  [[nodiscard]] clienterror::Error InsertTransferTask(const runtime::Context& ctx, model::TransferTask& task);
  // As InsertTransferTask, in place of any row of the id (and its part rows)
  // in one transaction: a stop at any moment leaves either row, never none.
  [[nodiscard]] clienterror::Error ReplaceTransferTask(const runtime::Context& ctx, model::TransferTask& task);
  // Deletes the row (only the one created at the task's CreateTime when it
  // is set) and its part rows; no matching row is no error.
  [[nodiscard]] clienterror::Error DeleteTransferTask(const runtime::Context& ctx, const model::TransferTask& task);
  // The row with its parts; ErrorTaskNotFound when none.
  clienterror::Result<model::TransferTaskPtr> GetTransferTask(const runtime::Context& ctx, const std::string& id);
  clienterror::Result<std::vector<model::TransferTaskPtr>> ListTransferTask(const runtime::Context& ctx,
                                                                            const ListTaskOption& opt);
  // Writes the option's entries on the row `id` under its conditions;
  // ErrorTaskNotFound when no row changed (nothing to write included).
  [[nodiscard]] clienterror::Error UpdateTask(const runtime::Context& ctx, const std::string& id,
                                              const UpdateTaskOption& opt);
  [[nodiscard]] clienterror::Error PauseTask(const runtime::Context& ctx, const model::TransferTask& task);
  [[nodiscard]] clienterror::Error ResumeTask(const runtime::Context& ctx, const model::TransferTask& task);
  // Sets the task's State to Waiting and the row's state and retry count to 0.
  [[nodiscard]] clienterror::Error ResolveFailedTask(const runtime::Context& ctx, model::TransferTask& task);
  [[nodiscard]] clienterror::Error ResolveAllFailedTask(const runtime::Context& ctx);
  [[nodiscard]] clienterror::Error PauseAll(const runtime::Context& ctx,
                                            std::optional<model::TransferAction> action = std::nullopt);
  [[nodiscard]] clienterror::Error ResumeAll(const runtime::Context& ctx,
                                             std::optional<model::TransferAction> action = std::nullopt);
  // Empties the store (task and part rows) and counts again.
  [[nodiscard]] clienterror::Error DeleteAll(const runtime::Context& ctx);
  // Cached counters; the failed count is recounted after anything that may
  // have changed it, and on the first computation.
  clienterror::Result<StatisticInfo> GetStatistics(const runtime::Context& ctx);
  // The task's transfer completed: its stored row (this incarnation) counts
  // as finished (FinishedTaskCount) until DeleteTransferTask removes it. Who
  // hears of the completion may read the counters before the row goes, and
  // would take the finished task for outstanding work.
  void MarkFinished(const model::TransferTask& task);
  // The finished task's row could not go (another program holds the store):
  // noted durably in "task.finished" beside the store, which the store can
  // still be held against. The next open removes the noted rows, and a noted
  // task is never claimed, so it does not run again.
  [[nodiscard]] clienterror::Error RecordFinished(const model::TransferTask& task);
  // Noted by RecordFinished, here or before a restart, and its row not yet gone.
  bool IsRecordedFinished(const model::TransferTask& task);

  TransferDB& Db() { return db_; }
  [[nodiscard]] clienterror::Error Close() { return db_.Close(); }

  ~FileTransferTaskDao();
  FileTransferTaskDao(const FileTransferTaskDao&) = delete;
  FileTransferTaskDao& operator=(const FileTransferTaskDao&) = delete;

 private:
  FileTransferTaskDao(TransferDB db, log::Logger logger, bool inMemory, std::shared_ptr<runtime::Clock> clock,
                      std::int64_t lastCreateId, std::string journal);
  // Removes the rows "task.finished" notes; the note goes once none is left.
  void ApplyFinishedJournal();
  clienterror::Result<model::TransferTaskPtr> LoadTask(const sqlite::Row& row);
  clienterror::Error LoadParts(model::TransferTask& task);
  void AttachMemInfo(model::TransferTask& task) const;
  clienterror::Result<StatisticInfo> ComputeStatistics();
  clienterror::Result<std::int64_t> CountFailed();
  clienterror::Error BulkUpdate(const char* event, const std::string& where, std::vector<sqlite::Value> args,
                                const std::vector<std::pair<std::string, sqlite::Value>>& set);

  TransferDB db_;
  log::Logger logger_;
  bool useMemoryDao_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_mutex lock_;
  std::int64_t lastCreateId_;             // under lock_ (exclusive)
  std::optional<StatisticInfo> statics_;  // under lock_
  std::atomic<bool> refreshFailedCntFlag_{false};
  std::unordered_map<std::string, TaskMemInfo> taskMemInfo_;  // under lock_
  // Rows of finished tasks still stored; under lock_.
  std::unordered_set<std::string> finished_;
  // "task.finished" (empty in memory), and what it notes by task id: the
  // create time's text of each noted row. Under lock_.
  std::string journal_;
  std::unordered_map<std::string, std::string> recorded_;
};

// The part rows of the task store's database. No lock of its own: SQLite
// orders its writes beside the task store's.
class PartDao {
 public:
  PartDao(TransferDB db, log::Logger logger) : db_(std::move(db)), logger_(std::move(logger)) {}

  // Inserts the part, or writes it over the row of the same action id and
  // part number.
  [[nodiscard]] clienterror::Error InsertPart(const runtime::Context& ctx, model::TransferPart& part);
  [[nodiscard]] clienterror::Error DeletePart(const runtime::Context& ctx, const model::TransferPart& part);
  [[nodiscard]] clienterror::Error DeletePartByActionID(const runtime::Context& ctx, const std::string& actionId);
  clienterror::Result<std::vector<model::TransferPartPtr>> ListPart(const runtime::Context& ctx,
                                                                    const std::string& actionId);
  [[nodiscard]] clienterror::Error Close() { return db_.Close(); }

 private:
  TransferDB db_;
  log::Logger logger_;
};

}  // namespace sylvane::datatransfer::dao
