#pragma once

// A bounded, resizable set of workers fed through one hand-over queue
// without buffer: `Push` returns once a worker has taken the task, so a busy
// pool holds back only its feeder (a scheduler's pull thread). The pool
// keeps which worker runs which task id, so one id never runs twice at once,
// stops the worker of one task or all workers on request, and replaces
// workers that end. Every operation is thread-safe; the callbacks run on the
// worker threads.
//
//   WorkerPool pool(ctx, [&](const Context& c, HandOffQueuePtr q) { return MakeWorker(c, q); }, 5, logger);
//   pool.Push(task);   // waits for a free worker
//   pool.Stop();       // stops and joins every worker

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sylvane/common/datatransfer/worker/worker.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::worker {

// Makes one new worker over the pool's context and queue.
using WorkerFactory = std::function<WorkerPtr(const runtime::Context& poolCtx, HandOffQueuePtr taskChan)>;

class WorkerPool {
 public:
  WorkerPool(const runtime::Context& ctx, WorkerFactory newWorker, std::int32_t maxWorkerCount, log::Logger logger);
  // Stops the pool when that has not been done.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A label only ("uploadFile", "DownloadFile", "uploadScan", "DownloadScan").
  void SetWorkerType(std::string type);
  const std::string& WorkerType() const { return workType_; }
  // A higher maximum adds one worker at once and the rest on later pushes; a
  // lower one stops idle workers (running tasks are never interrupted).
  void SetMaxWorkerCount(std::int32_t n);
  // Skips a task whose id runs now; else waits until a worker takes it, or
  // the pool stops (the task is then dropped: it stays in its store).
  void Push(const TaskPtr& task);
  // Heard, on the worker's thread and outside the pool's lock, with the id
  // of a task that a push skipped while it ran, once its worker lets go of
  // it. The skipped push may carry a resume that a stopped worker, still
  // ending the task, held back: the feeder offers the task again. Set it
  // before the first push.
  void SetSkippedTaskReleasedCallback(std::function<void(const std::string& taskID)> cb);
  void StopWorker(const std::string& taskID);
  // Stops every worker and adds none until the last of them has exited.
  // Returns the ids of the tasks that were running.
  std::vector<std::string> StopAllWorker();
  void TryAddWorker();
  // Final: ends the pool's context, stops every worker and waits for them,
  // drops tasks still offered and closes the queue.
  void Stop();
  bool IsStopped() const { return ctx_.IsDone(); }

  // Installed on every worker the pool makes.
  clienterror::Error TaskStartCallback(const TaskPtr& task, Worker& worker);
  void TaskCompleteCallback(const TaskPtr& task, Worker& worker);
  void ExitCallBack(Worker& worker);

  // Live workers (started and not yet exited).
  std::int32_t WorkerCount() const;

 private:
  void AddWorkerLocked();
  void RemoveSurplusLocked();
  // Forgets a skipped push of the id; true when there was one.
  bool ReleaseLocked(const std::string& taskID);
  void NotifyReleased(const std::vector<std::string>& taskIDs);
  // Joins the workers whose threads have left their loops; never call it
  // on a worker thread.
  void JoinExited();

  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  WorkerFactory newWorker_;
  mutable std::mutex poolLock_;
  std::unordered_map<std::string, WorkerPtr> workerMap_;  // task id -> worker running it
  std::map<std::string, WorkerPtr> idleWorkerSet_;        // worker id -> worker
  std::unordered_map<std::string, WorkerPtr> live_;       // worker id -> worker not yet exited
  std::vector<WorkerPtr> exited_;                         // exited, not yet joined
  std::unordered_set<std::string> skippedWhileHeld_;      // task ids a push skipped
  std::function<void(const std::string&)> onSkippedReleased_;
  HandOffQueuePtr taskChan_;
  std::int32_t maxWorkerCount_;
  std::string workType_;
  std::int32_t workerCount_ = 0;
  bool stopAll_ = false;
  bool stopped_ = false;
  std::condition_variable allExited_;
  log::Logger logger_;
};

}  // namespace sylvane::datatransfer::worker
