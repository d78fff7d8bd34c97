/*
 * Runs tasks on a limited set of workers that share one hand-over queue. A push adds a worker
 * while there is room, then offers its task and waits; the worker that takes it reports back
 * through the start, complete and exit callbacks, which move it between the running, idle and
 * exited records under `poolLock_`. Threads are joined and user callbacks run with that lock
 * released. Shutdown ends the context first, then stops the workers, waits for the live count to
 * reach zero and joins them.
 */
#include "sylvane/common/datatransfer/worker/worker_pool.h"

#include <utility>

#include "sylvane/common/datatransfer/worker/hand_off.h"
#include "sylvane/common/log/field.h"

namespace sylvane::datatransfer::worker {

WorkerPool::WorkerPool(const runtime::Context& ctx, WorkerFactory newWorker, std::int32_t maxWorkerCount,
                       log::Logger logger)
    : newWorker_(std::move(newWorker)),
      taskChan_(std::make_shared<HandOffQueue>()),
      maxWorkerCount_(maxWorkerCount),
      logger_(logger ? std::move(logger) : log::GetDefaultLogger()) {
  // The pool works under its own context derived from the caller's, so `Stop` can end it through
  // `cancel_`, and `IsStopped` reads that same context.
  auto c = runtime::WithCancel(ctx);
  ctx_ = std::move(c.ctx);
  cancel_ = std::move(c.cancel);
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::SetWorkerType(std::string type) {
  std::lock_guard l(poolLock_);
  workType_ = std::move(type);
}

std::int32_t WorkerPool::WorkerCount() const {
  std::lock_guard l(poolLock_);
  return workerCount_;
}

void WorkerPool::AddWorkerLocked() {
  if (stopAll_ || IsStopped() || workerCount_ >= maxWorkerCount_ || !newWorker_) return;
  WorkerPtr w = newWorker_(ctx_, taskChan_);
  if (!w) return;
  // The callbacks hold a bare `this`. `Stop`, which the destructor also runs, waits for the live
  // count to reach zero and joins the exited workers.
  w->SetTaskStartCallback([this](const TaskPtr& t, Worker& wk) { return TaskStartCallback(t, wk); });
  w->SetTaskCompleteCallback([this](const TaskPtr& t, Worker& wk) { TaskCompleteCallback(t, wk); });
  w->SetExitCallback([this](Worker& wk) { ExitCallBack(wk); });
  const std::string id = w->GetID();
  // Recorded and counted before `Start`, with the lock still held: the callbacks take the same
  // lock, so they find the worker in `live_`.
  idleWorkerSet_[id] = w;
  live_[id] = w;
  ++workerCount_;
  w->Start();
}

void WorkerPool::TryAddWorker() {
  std::lock_guard l(poolLock_);
  AddWorkerLocked();
}

// With 3 live and a maximum of 1 the surplus is 2, so at most two idle workers are stopped. The
// count falls later, in `ExitCallBack`; busy workers are reached when their task completes.
void WorkerPool::RemoveSurplusLocked() {
  std::int32_t surplus = workerCount_ - maxWorkerCount_;
  for (auto it = idleWorkerSet_.begin(); surplus > 0 && it != idleWorkerSet_.end(); ++it, --surplus) {
    logger_.Debugf("RemoveWorker", log::String("WorkerID", it->first));
    it->second->Stop();
  }
}

void WorkerPool::SetMaxWorkerCount(std::int32_t n) {
  std::lock_guard l(poolLock_);
  const std::int32_t old = maxWorkerCount_;
  maxWorkerCount_ = n;
  if (n > old) {
    AddWorkerLocked();
  } else {
    RemoveSurplusLocked();
  }
}

void WorkerPool::JoinExited() {
  std::vector<WorkerPtr> done;
  {
    std::lock_guard l(poolLock_);
    done.swap(exited_);
  }
  // Joined outside the lock, because an exiting thread may still need it in `NotifyReleased`.
  for (auto& w : done) w->Join();
}

void WorkerPool::Push(const TaskPtr& task) {
  if (!task || IsStopped()) return;
  JoinExited();
  const std::string id = task->GetTaskID();
  {
    std::lock_guard l(poolLock_);
    if (workerMap_.contains(id)) {
      logger_.Debugf("SkipPush", log::String("task", id));
      skippedWhileHeld_.insert(id);
      return;
    }
    // One push adds at most one worker, even when others are idle, so a pool grows to its maximum
    // push by push.
    AddWorkerLocked();
  }
  // Ends with the pool's context: a stopping pool never leaves its feeder
  // waiting here.
  (void)taskChan_->Send(ctx_, task);
}

clienterror::Error WorkerPool::TaskStartCallback(const TaskPtr& task, Worker& worker) {
  const std::string taskID = task->GetTaskID();
  const std::string workerID = worker.GetID();
  std::lock_guard l(poolLock_);
  // `Push` checks the id before a worker has recorded it, so two quick pushes can both get
  // through; the second start is refused here. An entry whose worker is stopped doesn't block: the
  // new worker takes it over.
  if (auto it = workerMap_.find(taskID);
      it != workerMap_.end() && it->second->GetID() != workerID && !it->second->IsStopped()) {
    logger_.Warnf("DuplicateTaskPushed", log::String("TaskID", taskID), log::String("WorkerID", workerID));
    return ErrDuplicateTask;
  }
  logger_.Debugf("StartTask", log::String("TaskID", taskID), log::String("WorkerID", workerID));
  if (auto w = live_.find(workerID); w != live_.end()) workerMap_[taskID] = w->second;
  idleWorkerSet_.erase(workerID);
  return {};
}

void WorkerPool::SetSkippedTaskReleasedCallback(std::function<void(const std::string& taskID)> cb) {
  std::lock_guard l(poolLock_);
  onSkippedReleased_ = std::move(cb);
}

// The set holds an id once, so several skipped pushes of one task give a single notice.
bool WorkerPool::ReleaseLocked(const std::string& taskID) { return skippedWhileHeld_.erase(taskID) > 0; }

void WorkerPool::NotifyReleased(const std::vector<std::string>& taskIDs) {
  if (taskIDs.empty()) return;
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard l(poolLock_);
    cb = onSkippedReleased_;
  }
  // Called on a copy without the lock, which isn't recursive: a callback that used the pool would
  // otherwise deadlock.
  if (!cb) return;
  for (const auto& id : taskIDs) cb(id);
}

void WorkerPool::TaskCompleteCallback(const TaskPtr& task, Worker& worker) {
  const std::string taskID = task->GetTaskID();
  const std::string workerID = worker.GetID();
  std::vector<std::string> released;
  {
    std::lock_guard l(poolLock_);
    logger_.Debugf("TaskComplete", log::String("TaskID", taskID), log::String("WorkerID", workerID));
    // The id may have passed to another worker after this one was stopped; that entry must stay.
    if (auto it = workerMap_.find(taskID); it != workerMap_.end() && it->second->GetID() == workerID) {
      logger_.Debugf("DeleteWorkerTaskComplete", log::String("TaskID", taskID));
      workerMap_.erase(it);
      if (ReleaseLocked(taskID)) released.push_back(taskID);
    }
    if (!worker.IsStopped()) {
      if (auto w = live_.find(workerID); w != live_.end()) idleWorkerSet_[workerID] = w->second;
    }
    RemoveSurplusLocked();
  }
  NotifyReleased(released);
}

void WorkerPool::ExitCallBack(Worker& worker) {
  const std::string workerID = worker.GetID();
  logger_.Debugf("WorkerExit", log::String("WorkerID", workerID));
  std::vector<std::string> released;
  {
    std::lock_guard l(poolLock_);
    --workerCount_;
    // Cleared before `AddWorkerLocked` below, which refuses while the flag is set; the last exit
    // can thus bring in a fresh worker.
    if (stopAll_ && workerCount_ == 0) stopAll_ = false;
    idleWorkerSet_.erase(workerID);
    // A task that escaped its worker never reached the complete callback.
    std::erase_if(workerMap_, [&](const auto& kv) {
      if (kv.second->GetID() != workerID) return false;
      if (ReleaseLocked(kv.first)) released.push_back(kv.first);
      return true;
    });
    if (auto it = live_.find(workerID); it != live_.end()) {
      // A thread can't join itself, so the worker is parked here for the next `Push` or `Stop` to
      // join.
      exited_.push_back(std::move(it->second));
      live_.erase(it);
    }
    if (workerCount_ == 0) allExited_.notify_all();
    AddWorkerLocked();
  }
  NotifyReleased(released);
}

void WorkerPool::StopWorker(const std::string& taskID) {
  std::lock_guard l(poolLock_);
  if (auto it = workerMap_.find(taskID); it != workerMap_.end()) {
    logger_.Infof("TryToStopWorker", log::String("TaskID", taskID), log::String("WorkerID", it->second->GetID()));
    it->second->Stop();
  }
}

std::vector<std::string> WorkerPool::StopAllWorker() {
  std::lock_guard l(poolLock_);
  std::vector<std::string> tasks;
  // Without workers no exit would follow to clear `stopAll_`, and the pool could never add one
  // again.
  if (workerCount_ == 0) return tasks;
  stopAll_ = true;
  std::vector<std::string> idle;
  for (auto& [taskID, w] : workerMap_) {
    w->Stop();
    tasks.push_back(taskID);
  }
  for (auto& [workerID, w] : idleWorkerSet_) {
    w->Stop();
    idle.push_back(workerID);
  }
  logger_.Infof("StopAllWorker", log::Strings("TasksID", tasks), log::Strings("IdleWorker", idle));
  return tasks;
}

void WorkerPool::Stop() {
  // Must come before the wait: with the context ended, exits make no replacements, so the count
  // can reach zero, and a push blocked in `Send` returns.
  cancel_();
  {
    std::lock_guard l(poolLock_);
    if (stopped_) return;
    stopped_ = true;
  }
  StopAllWorker();
  {
    std::unique_lock l(poolLock_);
    allExited_.wait(l, [&] { return workerCount_ <= 0; });
  }
  JoinExited();
  while (auto t = taskChan_->TryReceive()) {
    log::GetDefaultLogger().Infof("ClearTask", log::String("TaskID", t->GetTaskID()));
  }
  taskChan_->Close();
  logger_.Infof("WorkerPoolStopped");
}

}  // namespace sylvane::datatransfer::worker
