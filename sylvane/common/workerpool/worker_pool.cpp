#include "sylvane/common/workerpool/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/runtime/uuid.h"

namespace sylvane::workerpool {

std::string_view String(WorkerType t) {
  switch (t) {
    case WorkerType::RemoteScan:
      return "RemoteScan";
    case WorkerType::LocalScan:
      return "LocalScan";
  }
  return "Unknown";
}

// A sleeper is notified while mu_ is held and removes itself under mu_
// before it returns, so a notified Waiter always still exists.
void InfiniteTaskChannel::WakeOneLocked() {
  if (sleepers_.empty()) return;
  runtime::Waiter* w = sleepers_.front();
  sleepers_.pop_front();
  w->Notify();
}

bool InfiniteTaskChannel::Push(TaskPtr task) {
  std::lock_guard l(mu_);
  if (closed_) return false;
  buffer_.push_back(std::move(task));
  length_.fetch_add(1);
  WakeOneLocked();
  return true;
}

bool InfiniteTaskChannel::PushFront(TaskPtr task) {
  std::lock_guard l(mu_);
  if (closed_) return false;
  buffer_.push_front(std::move(task));
  length_.fetch_add(1);
  WakeOneLocked();
  return true;
}

bool InfiniteTaskChannel::PushAll(std::vector<TaskPtr> tasks) {
  std::lock_guard l(mu_);
  if (closed_) return false;
  if (tasks.empty()) return true;
  for (auto& t : tasks) buffer_.push_back(std::move(t));
  length_.fetch_add(static_cast<std::int64_t>(tasks.size()));
  // One sleeper; each taker that leaves tasks behind wakes the next. Short
  // tasks are then mostly taken by workers already awake, instead of every
  // task paying for a thread's wake-up.
  WakeOneLocked();
  return true;
}

TaskPtr InfiniteTaskChannel::PopLocked() {
  TaskPtr t = std::move(buffer_.front());
  buffer_.pop_front();
  length_.fetch_sub(1);
  if (!buffer_.empty()) WakeOneLocked();
  return t;
}

TaskPtr InfiniteTaskChannel::TryTake() {
  std::lock_guard l(mu_);
  if (buffer_.empty()) return nullptr;
  return PopLocked();
}

TaskPtr InfiniteTaskChannel::Take(const runtime::Context& ctx) {
  {
    // A task at hand needs no sleeping arrangements.
    std::lock_guard l(mu_);
    if (!ctx.IsDone() && !buffer_.empty()) return PopLocked();
  }
  runtime::Waiter w;
  runtime::ScopedAttach onCtx(ctx.Done().Source(), &w);
  std::unique_lock l(mu_);
  auto leave = [&] {
    std::erase(sleepers_, &w);
    // A wake-up meant for a task must not die with this taker.
    if (!buffer_.empty()) WakeOneLocked();
  };
  for (;;) {
    if (ctx.IsDone()) {
      leave();
      return nullptr;
    }
    if (!buffer_.empty()) {
      std::erase(sleepers_, &w);
      return PopLocked();
    }
    if (closed_) {
      leave();
      return nullptr;
    }
    if (std::find(sleepers_.begin(), sleepers_.end(), &w) == sleepers_.end()) sleepers_.push_back(&w);
    l.unlock();
    w.Wait();
    l.lock();
  }
}

void InfiniteTaskChannel::Close() {
  std::deque<TaskPtr> dropped;
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  dropped.swap(buffer_);
  length_.store(0);
  while (!sleepers_.empty()) WakeOneLocked();
}

void InfiniteTaskChannel::WakeAll() {
  std::lock_guard l(mu_);
  while (!sleepers_.empty()) WakeOneLocked();
}

bool InfiniteTaskChannel::IsClosed() const {
  std::lock_guard l(mu_);
  return closed_;
}

TaskQueue::TaskQueue() : taskChan_(std::make_shared<InfiniteTaskChannel>()) {}

void TaskQueue::Push(TaskPtr task) {
  if (closed_.load()) return;
  if (prePushCallback_ && !prePushCallback_(task)) return;
  if (!taskChan_->Push(task)) return;
  if (postPushCallback_) postPushCallback_(task);
}

void TaskQueue::PushAll(std::vector<TaskPtr> tasks) {
  if (closed_.load()) return;
  if (prePushAllCallback_) {
    prePushAllCallback_(tasks);
  } else if (prePushCallback_) {
    std::erase_if(tasks, [&](const TaskPtr& t) { return !prePushCallback_(t); });
  }
  if (tasks.empty()) return;
  if (!postPushCallback_) {
    (void)taskChan_->PushAll(std::move(tasks));
    return;
  }
  if (!taskChan_->PushAll(tasks)) return;
  for (const auto& t : tasks) postPushCallback_(t);
}

void TaskQueue::Close() {
  if (closed_.exchange(true)) return;
  taskChan_->Close();
}

void TaskQueue::RegisterPrePushCallback(std::function<bool(const TaskPtr&)> cb) { prePushCallback_ = std::move(cb); }
void TaskQueue::RegisterPrePushAllCallback(std::function<void(std::vector<TaskPtr>&)> cb) {
  prePushAllCallback_ = std::move(cb);
}
void TaskQueue::RegisterPostPushCallback(std::function<void(const TaskPtr&)> cb) { postPushCallback_ = std::move(cb); }

BaseWorker::BaseWorker(const runtime::Context& ctx, ProcessFunc process, WorkerType type)
    : process_(std::move(process)), workerType_(type) {
  auto cc = runtime::WithCancel(ctx);
  ctx_ = cc.ctx;
  cancelFunc_ = cc.cancel;
  id_ = std::string(String(type)) + "#" + runtime::NewUuidString();
}

BaseWorker::~BaseWorker() {
  if (cancelFunc_) cancelFunc_();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void BaseWorker::SetExitCallback(ExitCallback cb) {
  std::lock_guard l(cbMu_);
  exitCallback_ = std::move(cb);
}
void BaseWorker::SetTaskCompleteCallback(TaskCallback cb) {
  std::lock_guard l(cbMu_);
  taskCompleteCallback_ = std::move(cb);
}
void BaseWorker::SetTaskQueue(std::shared_ptr<TaskQueue> q) {
  std::lock_guard l(cbMu_);
  taskQueue_ = std::move(q);
}
void BaseWorker::SetTaskStartCallback(TaskCallback cb) {
  std::lock_guard l(cbMu_);
  taskStartCallback_ = std::move(cb);
}

void BaseWorker::SetTaskHandOverCallback(HandOverCallback cb) {
  std::lock_guard l(cbMu_);
  handOverCallback_ = std::move(cb);
}

void BaseWorker::PushTask(TaskPtr task) {
  std::shared_ptr<TaskQueue> q;
  {
    std::lock_guard l(cbMu_);
    q = taskQueue_;
  }
  if (q) q->Push(std::move(task));
}

void BaseWorker::PushTasks(std::vector<TaskPtr> tasks) {
  std::shared_ptr<TaskQueue> q;
  {
    std::lock_guard l(cbMu_);
    q = taskQueue_;
  }
  if (q) q->PushAll(std::move(tasks));
}

void BaseWorker::Start() {
  std::int32_t expected = 0;
  std::lock_guard l(threadMu_);
  if (thread_.joinable() || !state_.compare_exchange_strong(expected, 1)) return;
  auto self = shared_from_this();
  thread_ = std::thread([self] {
    runtime::SetCurrentThreadName(std::string(String(self->workerType_)) + "Worker");
    self->Loop();
  });
}

void BaseWorker::Stop() {
  std::int32_t expected = 1;
  state_.compare_exchange_strong(expected, 0);
  if (cancelFunc_) cancelFunc_();
  std::shared_ptr<TaskQueue> q;
  {
    std::lock_guard l(cbMu_);
    q = taskQueue_;
  }
  if (q) q->Channel().WakeAll();
}

void BaseWorker::Join() {
  std::thread t;
  {
    std::lock_guard l(threadMu_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    t = std::move(thread_);
  }
  t.join();
}

void BaseWorker::Loop() {
  std::shared_ptr<TaskQueue> q;
  TaskCallback onStart, onComplete;
  HandOverCallback onHandOver;
  ExitCallback onExit;
  {
    std::lock_guard l(cbMu_);
    q = taskQueue_;
    onStart = taskStartCallback_;
    onComplete = taskCompleteCallback_;
    onHandOver = handOverCallback_;
    onExit = exitCallback_;
  }
  WorkerPtr self = shared_from_this();
  runtime::RunGuarded(runtime::CurrentThreadName(), [&] {
    if (!q) return;
    // Stopped while taking: the task goes back to the head of the queue for
    // another worker, never lost.
    auto giveBack = [&](TaskPtr task) { q->Channel().PushFront(std::move(task)); };
    TaskPtr task = q->Channel().Take(ctx_);
    if (!task) return;
    if (IsStopped()) return giveBack(std::move(task));
    if (onStart) onStart(task, self);
    for (;;) {
      if (process_) process_(task);
      // With the next task already queued, its start is reported together
      // with this one's end.
      TaskPtr next = onHandOver && !IsStopped() && !ctx_.IsDone() ? q->Channel().TryTake() : nullptr;
      if (next) {
        if (IsStopped()) {
          if (onComplete) onComplete(task, self);
          return giveBack(std::move(next));
        }
        // False: stopped once `task` was reported done.
        if (!onHandOver(task, next, self)) return giveBack(std::move(next));
        task = std::move(next);
        continue;
      }
      if (onComplete) onComplete(task, self);
      task = q->Channel().Take(ctx_);
      if (!task) return;
      if (IsStopped()) return giveBack(std::move(task));
      if (onStart) onStart(task, self);
    }
  });
  state_.store(0);
  if (onExit) onExit(self);
}

WorkerPool::WorkerPool(const runtime::Context& ctx, WorkerFactory newWorker, std::int32_t maxWorkerCount)
    : newWorker_(std::move(newWorker)), taskQueue_(std::make_shared<TaskQueue>()), maxWorkerCount_(maxWorkerCount) {
  auto cc = runtime::WithCancel(ctx);
  ctx_ = cc.ctx;
  cancelFunc_ = cc.cancel;
}

WorkerPool::~WorkerPool() { Stop(); }

std::shared_ptr<WorkerPool> NewWorkerPool(const runtime::Context& ctx, WorkerFactory newWorker,
                                          std::int32_t maxWorkerCount) {
  auto pool = std::make_shared<WorkerPool>(ctx, std::move(newWorker), maxWorkerCount);
  std::weak_ptr<WorkerPool> weak = pool;
  pool->taskQueue_->RegisterPrePushCallback([weak](const TaskPtr& t) {
    auto p = weak.lock();
    return p && p->Admit(t);
  });
  pool->taskQueue_->RegisterPrePushAllCallback([weak](std::vector<TaskPtr>& tasks) {
    if (auto p = weak.lock()) {
      p->AdmitAll(tasks);
    } else {
      tasks.clear();
    }
  });
  return pool;
}

void WorkerPool::AdmitAll(std::vector<TaskPtr>& tasks) {
  std::vector<std::pair<std::string, std::size_t>> ids;
  ids.reserve(tasks.size());
  for (const auto& t : tasks) {
    std::string id = t->GetTaskID();
    const std::size_t hash = std::hash<std::string>{}(id);
    ids.emplace_back(std::move(id), hash);
  }
  std::size_t kept = 0;
  {
    // One hold for the batch: the scan workers push a folder's entries at once.
    std::lock_guard l(poolLock_);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (FindRunningLocked(ids[i].second, ids[i].first) != running_.end()) continue;
      GrowLocked();
      if (kept != i) tasks[kept] = std::move(tasks[i]);
      ++kept;
    }
  }
  tasks.resize(kept);
}

bool WorkerPool::Admit(const TaskPtr& task) {
  const std::string id = task->GetTaskID();
  const std::size_t hash = std::hash<std::string>{}(id);
  std::lock_guard l(poolLock_);
  if (FindRunningLocked(hash, id) != running_.end()) return false;
  GrowLocked();
  return true;
}

std::vector<WorkerPool::RunningTask>::iterator WorkerPool::FindRunningLocked(std::size_t hash,
                                                                             const std::string& taskID) {
  return std::find_if(running_.begin(), running_.end(),
                      [&](const RunningTask& r) { return r.hash == hash && r.id == taskID; });
}

void WorkerPool::EraseIdleLocked(const WorkerPtr& worker) {
  auto it = std::find(idleWorkers_.begin(), idleWorkers_.end(), worker);
  if (it == idleWorkers_.end()) return;
  *it = std::move(idleWorkers_.back());
  idleWorkers_.pop_back();
}

void WorkerPool::GrowLocked() {
  if (stopAll_ || workerCount_ >= maxWorkerCount_ || ctx_.IsDone()) return;
  WorkerPtr w = newWorker_(ctx_);
  if (!w) return;
  std::weak_ptr<WorkerPool> weak = weak_from_this();
  w->SetTaskQueue(taskQueue_);
  w->SetTaskStartCallback([weak](const TaskPtr& t, const WorkerPtr& wk) {
    if (auto p = weak.lock()) p->TaskStartCallback(t, wk);
  });
  w->SetTaskCompleteCallback([weak](const TaskPtr& t, const WorkerPtr& wk) {
    if (auto p = weak.lock()) p->TaskCompleteCallback(t, wk);
  });
  w->SetTaskHandOverCallback([weak](const TaskPtr& done, const TaskPtr& next, const WorkerPtr& wk) {
    auto p = weak.lock();
    return p && p->TaskHandOverCallback(done, next, wk);
  });
  w->SetExitCallback([weak](const WorkerPtr& wk) {
    if (auto p = weak.lock()) p->ExitCallBack(wk);
  });
  idleWorkers_.push_back(w);
  liveWorkers_.push_back(w);
  ++workerCount_;
  w->Start();
}

void WorkerPool::ShrinkLocked() {
  std::int32_t excess = workerCount_ - maxWorkerCount_;
  if (excess <= 0) return;
  while (excess > 0 && !idleWorkers_.empty()) {
    idleWorkers_.back()->Stop();
    idleWorkers_.pop_back();
    --excess;
  }
}

void WorkerPool::Push(TaskPtr task) {
  if (!task || ctx_.IsDone()) return;
  JoinExited();
  taskQueue_->Push(std::move(task));
}

void WorkerPool::SetMaxWorkerCount(std::int32_t n) {
  std::lock_guard l(poolLock_);
  const bool rose = n > maxWorkerCount_;
  maxWorkerCount_ = n;
  if (rose) {
    GrowLocked();
  } else {
    ShrinkLocked();
  }
}

void WorkerPool::TryAddWorker() {
  std::lock_guard l(poolLock_);
  GrowLocked();
}

void WorkerPool::StopWorker(const std::string& taskID) {
  const std::size_t hash = std::hash<std::string>{}(taskID);
  std::lock_guard l(poolLock_);
  auto it = FindRunningLocked(hash, taskID);
  if (it != running_.end()) it->worker->Stop();
}

std::vector<std::string> WorkerPool::StopAllWorker() {
  std::lock_guard l(poolLock_);
  stopAll_ = true;
  std::vector<std::string> ids;
  for (auto& r : running_) {
    r.worker->Stop();
    ids.push_back(r.id);
  }
  for (auto& w : idleWorkers_) w->Stop();
  return ids;
}

void WorkerPool::Stop() {
  StopAllWorker();
  if (cancelFunc_) cancelFunc_();
  taskQueue_->Close();
  std::vector<WorkerPtr> all;
  {
    std::lock_guard l(poolLock_);
    all = liveWorkers_;
    all.insert(all.end(), exitedWorkers_.begin(), exitedWorkers_.end());
    exitedWorkers_.clear();
  }
  for (auto& w : all) w->Join();
}

void WorkerPool::StartLocked(std::string id, std::size_t hash, const WorkerPtr& worker) {
  auto it = FindRunningLocked(hash, id);
  if (it != running_.end() && it->worker != worker && !it->worker->IsStopped()) {
    worker->Stop();
    return;
  }
  if (it != running_.end()) {
    it->worker = worker;
  } else {
    running_.push_back(RunningTask{hash, std::move(id), worker});
  }
  EraseIdleLocked(worker);
}

void WorkerPool::CompleteLocked(const std::string& id, std::size_t hash, const WorkerPtr& worker) {
  auto it = FindRunningLocked(hash, id);
  if (it != running_.end() && it->worker == worker) {
    *it = std::move(running_.back());
    running_.pop_back();
  }
  if (!worker->IsStopped() && std::find(idleWorkers_.begin(), idleWorkers_.end(), worker) == idleWorkers_.end()) {
    idleWorkers_.push_back(worker);
  }
  ShrinkLocked();
}

void WorkerPool::TaskStartCallback(const TaskPtr& task, const WorkerPtr& worker) {
  std::string id = task->GetTaskID();
  const std::size_t hash = std::hash<std::string>{}(id);
  std::lock_guard l(poolLock_);
  StartLocked(std::move(id), hash, worker);
}

void WorkerPool::TaskCompleteCallback(const TaskPtr& task, const WorkerPtr& worker) {
  const std::string id = task->GetTaskID();
  const std::size_t hash = std::hash<std::string>{}(id);
  std::lock_guard l(poolLock_);
  CompleteLocked(id, hash, worker);
}

// Exactly the complete callback of `done` and then, unless that left the
// worker stopped, the start callback of `next`, with no other pool step in
// between: one lock hold per task for a busy worker instead of two.
bool WorkerPool::TaskHandOverCallback(const TaskPtr& done, const TaskPtr& next, const WorkerPtr& worker) {
  const std::string doneID = done->GetTaskID();
  const std::size_t doneHash = std::hash<std::string>{}(doneID);
  std::string nextID = next->GetTaskID();
  const std::size_t nextHash = std::hash<std::string>{}(nextID);
  std::lock_guard l(poolLock_);
  CompleteLocked(doneID, doneHash, worker);
  if (worker->IsStopped()) return false;
  StartLocked(std::move(nextID), nextHash, worker);
  return true;
}

void WorkerPool::ExitCallBack(const WorkerPtr& worker) {
  std::lock_guard l(poolLock_);
  --workerCount_;
  EraseIdleLocked(worker);
  const std::string wid = worker->GetID();
  std::erase_if(running_, [&](const RunningTask& r) { return r.worker->GetID() == wid; });
  auto it = std::find(liveWorkers_.begin(), liveWorkers_.end(), worker);
  if (it != liveWorkers_.end()) {
    liveWorkers_.erase(it);
    exitedWorkers_.push_back(worker);
  }
  GrowLocked();
  if (stopAll_ && workerCount_ == 0) stopAll_ = false;
}

void WorkerPool::JoinExited() {
  std::vector<WorkerPtr> done;
  {
    std::lock_guard l(poolLock_);
    done.swap(exitedWorkers_);
  }
  for (auto& w : done) w->Join();
}

std::int32_t WorkerPool::WorkerCount() const {
  std::lock_guard l(poolLock_);
  return workerCount_;
}

}  // namespace sylvane::workerpool
