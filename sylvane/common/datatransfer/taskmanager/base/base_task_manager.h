#pragma once

// What both direction managers share: the direction's task, part and
// history stores, the registry of running tasks, the byte counters, the
// callbacks registered by the engine and the progress reports. Thread-safe:
// workers' transfer threads, part threads, the progress loop and the
// facade's callers all come here. No lock is held while a store, a
// registered callback or a subscriber runs.
//
//   auto base = BaseTaskManager::New(dir, opts, TransferAction::kUpload);
//   auto id = (*base)->Progress().Subscribe(std::chrono::seconds(1), [](const model::Progress& p) {...});
//   (*base)->Progress().Start();

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/dao/history_dao.h"
#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/dao/task_dao.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/singlefiletransfer/callback/transfer_callback.h"
#include "sylvane/common/datatransfer/taskmanager/base/task_progress.h"
#include "sylvane/common/datatransfer/taskmanager/statistics/statistics.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::taskmanager {

// What the base reads of the user's task-manager options.
struct BaseOptions {
  runtime::Context Ctx = runtime::Context::Background();
  std::string DomainID;
  std::string UserID;
  bool HistoryEnable = false;
  bool UseMemoryDao = false;
  log::Logger Logger;
  std::shared_ptr<runtime::Clock> Clock = runtime::SystemClock();
};

// The three byte counts of GetTransferredSize, in the order callers expect.
struct TransferredSizes {
  std::int64_t History = 0;    // total size of the history rows
  std::int64_t FromStart = 0;  // completed since the manager was built
  std::int64_t Running = 0;    // moved so far by the running tasks
};

class BaseTaskManager {
 public:
  // Opens the direction's stores under `dir`; a store that cannot be opened
  // is the error.
  static clienterror::Result<std::unique_ptr<BaseTaskManager>> New(const std::string& dir, BaseOptions opts,
                                                                   model::TransferAction action);
  ~BaseTaskManager();
  BaseTaskManager(const BaseTaskManager&) = delete;
  BaseTaskManager& operator=(const BaseTaskManager&) = delete;

  // The store's listing; while all are paused every record reads paused.
  clienterror::Result<std::vector<model::TransferTaskPtr>> ListTask(const runtime::Context& ctx,
                                                                    const dao::ListTaskOption& opt);
  // Copies of the running tasks, taken at the call.
  std::vector<model::TransferTaskPtr> GetProcessingTaskList() const;
  bool IsAllPaused() const { return allPaused_.load(); }
  void SetAllPaused(bool v) { allPaused_.store(v); }

  statistics::Statistics GetStatistics();
  std::int64_t GetHistoryCount();
  TransferredSizes GetTransferredSize();
  // False for the drive's refusals that another attempt cannot change
  // (the error value itself; a wrapped one does not count).
  static bool NeedRetryTask(const model::TransferTask& task);

  // Registering an object again keeps one entry; callbacks hear every task
  // of the direction from the next event on.
  void RegisterTransferCallback(std::shared_ptr<callback::TransferCallback> cb);
  void UnregisterTransferCallback(const callback::TransferCallback* cb);
  std::vector<std::shared_ptr<callback::TransferCallback>> RegisteredCallbacks() const;

  // Running-task registry, kept by the transfer callbacks. The record must
  // stay alive until RemoveProcessing of its id returns. Other threads never
  // read the live record's fields (its transfer writes them unlocked): they
  // see a copy taken on the task's own threads at AddProcessing and
  // RefreshProcessing, with the live byte count.
  void AddProcessing(model::TransferTask& task);
  // Takes a new copy of a running task; called on the task's own threads
  // once fields that listings show have changed.
  void RefreshProcessing(const model::TransferTask& task);
  void RemoveProcessing(const std::string& taskId);
  // Forgets every running task (a stopped direction hears no more of them).
  void ClearProcessing();
  // Calls fn with the live record of a running task (also under its
  // ProcessingMu), and then with its shown copy, under the registry lock;
  // false when the task is not running. fn must be short and touch only
  // fields the transfer never writes once it began: Paused, and a
  // download's State.
  bool WithProcessing(const std::string& taskId, const std::function<void(model::TransferTask&)>& fn) const;
  // The same with the shown copy only: for what listings show and the
  // transfer keeps to itself (an upload sets its own State).
  bool WithShown(const std::string& taskId, const std::function<void(model::TransferTask&)>& fn) const;
  // A task of `size` bytes completed.
  void AddCompleted(std::int64_t size);

  // The running or finished task's news for the progress reports.
  void Publish(const model::TransferTask& task) { progress_->Publish(task); }
  TaskProgressLoop& Progress() { return *progress_; }

  dao::FileTransferTaskDao& TaskDao() { return *taskDao_; }
  dao::PartDao& PartDao() { return *partDao_; }
  dao::HistoryDao* HistoryDao() { return historyDao_.get(); }
  const BaseOptions& Options() const { return opts_; }
  model::TransferAction Action() const { return action_; }
  std::int64_t State() const { return state_.load(); }
  void SetState(std::int64_t s) { state_.store(s); }

  // Closes the task database and the history database; stops the loop first.
  void CloseDB();

 private:
  BaseTaskManager(BaseOptions opts, model::TransferAction action);

  BaseOptions opts_;
  model::TransferAction action_;
  std::unique_ptr<dao::FileTransferTaskDao> taskDao_;
  std::unique_ptr<dao::PartDao> partDao_;
  std::unique_ptr<dao::HistoryDao> historyDao_;
  std::atomic<bool> allPaused_{false};
  std::atomic<std::int64_t> completedFileSize_{0};
  std::atomic<std::int64_t> finishSizeFromStart_{0};
  std::atomic<std::int64_t> state_{0};
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;
  struct Running {
    model::TransferTask* live = nullptr;
    model::TransferTaskPtr shown;  // what other threads copy
  };
  std::map<std::string, Running> processing_;                                     // under mu_
  std::map<const void*, std::shared_ptr<callback::TransferCallback>> callbacks_;  // under mu_

  // Owns the loop and delivery threads that read processing_: last member.
  std::unique_ptr<TaskProgressLoop> progress_;
};

}  // namespace sylvane::datatransfer::taskmanager
