#pragma once

// A pool of named worker threads over one unbounded FIFO task queue: pushes
// (from workers too) never wait, workers start on demand up to a maximum,
// are replaced when they end, and a task whose id runs is refused. A worker
// stopped while holding a task puts it back at the queue's head. All
// operations are thread-safe; Stop joins the workers (not the caller's own).
//
//   auto pool = NewWorkerPool(ctx, [](const runtime::Context& c) { return MakeWorker(c); }, 10);
//   pool->Push(task);
//   ...
//   pool->Stop();

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/wait.h"

namespace sylvane::workerpool {

class Task {
 public:
  virtual ~Task() = default;
  virtual std::string GetTaskID() const = 0;
};
using TaskPtr = std::shared_ptr<Task>;

enum class WorkerType : std::int32_t { RemoteScan = 0, LocalScan = 1 };
// "RemoteScan", "LocalScan", "Unknown".
std::string_view String(WorkerType t);

// The unbounded FIFO between producers and workers. Push never blocks and
// wakes one waiting taker; Take waits for a task, the queue closing (then
// nullptr once drained), or the context ending (nullptr). Idle takers sleep
// without polling.
class InfiniteTaskChannel {
 public:
  // False when the queue is closed (the task is dropped).
  bool Push(TaskPtr task);
  // Back to the head: a task taken by a worker that may not run it.
  bool PushFront(TaskPtr task);
  // Several tasks in order under one lock hold; false when closed.
  bool PushAll(std::vector<TaskPtr> tasks);
  TaskPtr Take(const runtime::Context& ctx);
  // The head task when there is one, without waiting; nullptr otherwise.
  TaskPtr TryTake();
  // Closes the input; buffered tasks are discarded, takers end.
  void Close();
  bool IsClosed() const;
  // Wakes every taker to look at its context again.
  void WakeAll();
  std::int64_t Len() const { return length_.load(); }

 private:
  // Under mu_: hands the wake-up to one sleeping taker.
  void WakeOneLocked();
  // Under mu_, buffer not empty: the head task. A taker that leaves tasks
  // behind wakes one more sleeper, so a batch wakes takers one at a time,
  // and only while tasks are left for them.
  TaskPtr PopLocked();

  mutable std::mutex mu_;
  std::deque<TaskPtr> buffer_;
  std::deque<runtime::Waiter*> sleepers_;  // takers waiting, first come first woken
  bool closed_ = false;
  std::atomic<std::int64_t> length_{0};
};

class TaskQueue {
 public:
  TaskQueue();
  // Dropped when closed or when the pre-push hook says no.
  void Push(TaskPtr task);
  // As Push for each, in order, with one hand-over to the channel.
  void PushAll(std::vector<TaskPtr> tasks);
  void Close();
  void RegisterPrePushCallback(std::function<bool(const TaskPtr&)> cb);
  // Admission of a whole batch at once (PushAll), in place of the per-task
  // hook: it removes the tasks it refuses.
  void RegisterPrePushAllCallback(std::function<void(std::vector<TaskPtr>&)> cb);
  void RegisterPostPushCallback(std::function<void(const TaskPtr&)> cb);
  InfiniteTaskChannel& Channel() { return *taskChan_; }
  std::int64_t Len() const { return taskChan_->Len(); }

 private:
  std::shared_ptr<InfiniteTaskChannel> taskChan_;
  std::function<bool(const TaskPtr&)> prePushCallback_;
  std::function<void(std::vector<TaskPtr>&)> prePushAllCallback_;
  std::function<void(const TaskPtr&)> postPushCallback_;
  std::atomic<bool> closed_{false};
};

class Worker;
using WorkerPtr = std::shared_ptr<Worker>;
using TaskCallback = std::function<void(const TaskPtr&, const WorkerPtr&)>;
using ExitCallback = std::function<void(const WorkerPtr&)>;
// The complete callback of `done` followed by the start callback of `next`,
// as one step; false when the worker may not run `next` (it was stopped).
using HandOverCallback = std::function<bool(const TaskPtr& done, const TaskPtr& next, const WorkerPtr&)>;

// Implementations must be thread-safe.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual std::string GetID() const = 0;
  virtual bool IsStopped() const = 0;
  virtual void SetExitCallback(ExitCallback cb) = 0;
  virtual void SetTaskCompleteCallback(TaskCallback cb) = 0;
  virtual void SetTaskQueue(std::shared_ptr<TaskQueue> q) = 0;
  virtual void SetTaskStartCallback(TaskCallback cb) = 0;
  // Optional: a worker that finds its next task at once may report the end
  // of one and the start of the other in one call.
  virtual void SetTaskHandOverCallback(HandOverCallback) {}
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Waits for the worker's thread to end (no-op on that thread itself).
  virtual void Join() = 0;
};

// Runs one task; what escapes it ends the worker (its exit callback runs).
using ProcessFunc = std::function<void(const TaskPtr&)>;

class BaseWorker : public Worker, public std::enable_shared_from_this<BaseWorker> {
 public:
  BaseWorker(const runtime::Context& ctx, ProcessFunc process, WorkerType type);
  ~BaseWorker() override;

  std::string GetID() const override { return id_; }
  bool IsStopped() const override { return state_.load() == 0; }
  void SetExitCallback(ExitCallback cb) override;
  void SetTaskCompleteCallback(TaskCallback cb) override;
  void SetTaskQueue(std::shared_ptr<TaskQueue> q) override;
  void SetTaskStartCallback(TaskCallback cb) override;
  void SetTaskHandOverCallback(HandOverCallback cb) override;
  void Start() override;
  void Stop() override;
  void Join() override;
  void PushTask(TaskPtr task);
  void PushTasks(std::vector<TaskPtr> tasks);

 protected:
  void SetProcess(ProcessFunc process) { process_ = std::move(process); }
  const runtime::Context& WorkerContext() const { return ctx_; }

 private:
  void Loop();

  runtime::Context ctx_;
  runtime::CancelFunc cancelFunc_;
  std::shared_ptr<TaskQueue> taskQueue_;
  std::atomic<std::int32_t> state_{0};
  mutable std::mutex cbMu_;
  TaskCallback taskStartCallback_;
  TaskCallback taskCompleteCallback_;
  HandOverCallback handOverCallback_;
  ExitCallback exitCallback_;
  ProcessFunc process_;
  WorkerType workerType_;
  std::string id_;
  std::mutex threadMu_;
  // Last: runs Loop, which uses the members above. A plain thread, since
  // the worker may be released on its own thread (then it is detached).
  std::thread thread_;
};

using WorkerFactory = std::function<WorkerPtr(const runtime::Context&)>;

class WorkerPool;
std::shared_ptr<WorkerPool> NewWorkerPool(const runtime::Context& ctx, WorkerFactory newWorker,
                                          std::int32_t maxWorkerCount);

// Made by NewWorkerPool only (its admission hook needs the shared owner).
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  WorkerPool(const runtime::Context& ctx, WorkerFactory newWorker, std::int32_t maxWorkerCount);
  ~WorkerPool();

  // Dropped once the pool has stopped.
  void Push(TaskPtr task);
  void SetMaxWorkerCount(std::int32_t n);
  void TryAddWorker();
  void StopWorker(const std::string& taskID);
  // Ids of the tasks running now.
  std::vector<std::string> StopAllWorker();
  // Stops every worker, ends the pool's context, closes the queue (queued
  // tasks are discarded) and waits for the worker threads.
  void Stop();

  void TaskStartCallback(const TaskPtr& task, const WorkerPtr& worker);
  void TaskCompleteCallback(const TaskPtr& task, const WorkerPtr& worker);
  bool TaskHandOverCallback(const TaskPtr& done, const TaskPtr& next, const WorkerPtr& worker);
  void ExitCallBack(const WorkerPtr& worker);

  std::int32_t WorkerCount() const;
  std::int64_t QueueLen() const { return taskQueue_->Len(); }

 private:
  friend std::shared_ptr<WorkerPool> NewWorkerPool(const runtime::Context&, WorkerFactory, std::int32_t);
  bool Admit(const TaskPtr& task);
  void AdmitAll(std::vector<TaskPtr>& tasks);
  // The halves of the start and complete callbacks, under poolLock_.
  void StartLocked(std::string id, std::size_t hash, const WorkerPtr& worker);
  void CompleteLocked(const std::string& id, std::size_t hash, const WorkerPtr& worker);
  void GrowLocked();
  void ShrinkLocked();
  void JoinExited();
  // Running tasks and idle workers are few (at most the worker count):
  // flat vectors keep the per-task bookkeeping free of allocations.
  // The id's hash is taken outside the lock and compared first.
  struct RunningTask {
    std::size_t hash;
    std::string id;
    WorkerPtr worker;
  };
  std::vector<RunningTask>::iterator FindRunningLocked(std::size_t hash, const std::string& taskID);
  void EraseIdleLocked(const WorkerPtr& worker);

  runtime::Context ctx_;
  runtime::CancelFunc cancelFunc_;
  WorkerFactory newWorker_;
  mutable std::mutex poolLock_;
  std::vector<RunningTask> running_;
  std::vector<WorkerPtr> idleWorkers_;
  std::shared_ptr<TaskQueue> taskQueue_;
  std::int32_t maxWorkerCount_;
  std::int32_t workerCount_ = 0;
  bool stopAll_ = false;
  // Every worker started and not yet joined, and those whose thread has
  // left its loop (joined by the next caller on another thread).
  std::vector<WorkerPtr> liveWorkers_;
  std::vector<WorkerPtr> exitedWorkers_;
};

std::shared_ptr<WorkerPool> NewWorkerPool(const runtime::Context& ctx, WorkerFactory newWorker,
                                          std::int32_t maxWorkerCount);

}  // namespace sylvane::workerpool
