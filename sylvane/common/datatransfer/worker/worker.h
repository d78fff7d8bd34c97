#pragma once

// The workers of the transfer task manager: a worker takes tasks one at a
// time from its pool's hand-over queue and runs them; the pool learns of
// each task's start and end and of the worker's exit through callbacks.
// `BaseWorker` is that loop; concrete workers (file transfers, folder scans)
// give it only the work for one task. Every operation is thread-safe; the
// callbacks run on the worker's own thread.
//
//   auto w = std::make_shared<BaseWorker>(poolCtx, taskChan, work, bus, "uploadFileTask", logger);
//   w->SetTaskStartCallback(...); w->Start(); ... w->Stop(); w->Join();

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::worker {

// What a task is, for code that routes tasks between schedulers.
enum class TaskKind { kTransfer, kUploadScan, kDownloadScan };

// A unit of work handed through a pool. Implementations must be thread-safe
// for reading.
class Task {
 public:
  virtual ~Task() = default;
  virtual std::string GetTaskID() const = 0;
  virtual TaskKind Kind() const = 0;
};
using TaskPtr = std::shared_ptr<Task>;

// A file transfer task as a pool task.
class TransferTaskItem final : public Task {
 public:
  explicit TransferTaskItem(model::TransferTaskPtr task) : task_(std::move(task)) {}
  std::string GetTaskID() const override { return task_->TaskID; }
  TaskKind Kind() const override { return TaskKind::kTransfer; }
  const model::TransferTaskPtr& Get() const { return task_; }

 private:
  model::TransferTaskPtr task_;
};

// The refusal of a task whose id runs on another live worker.
inline const clienterror::Code ErrDuplicateTask{"DuplicateTask"};

// Where workers report failures the user should hear of. Thread-safe.
class ErrorNotifyBus {
 public:
  virtual ~ErrorNotifyBus() = default;
  virtual void Publish(std::string_view topic, const clienterror::Error& err) = 0;
};
inline constexpr std::string_view kErrorNotifyTopic = "ErrorNotify";
inline const clienterror::Code ErrLocalFileNoPermission{"LocalFileNoPermission"};
inline const clienterror::Code ErrLocalFileNoExisted{"LocalFileNoExisted"};

class HandOffQueue;  // hand_off.h
using HandOffQueuePtr = std::shared_ptr<HandOffQueue>;

class Worker;
using TaskStartFunc = std::function<clienterror::Error(const TaskPtr&, Worker&)>;
using TaskCompleteFunc = std::function<void(const TaskPtr&, Worker&)>;
using ExitFunc = std::function<void(Worker&)>;

// Implementations must be thread-safe.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual std::string GetID() const = 0;
  virtual bool IsStopped() const = 0;
  virtual void SetExitCallback(ExitFunc cb) = 0;
  virtual void SetTaskCompleteCallback(TaskCompleteFunc cb) = 0;
  virtual void SetTaskStartCallback(TaskStartFunc cb) = 0;
  virtual void Start() = 0;
  // Never waits: a running task sees its context end.
  virtual void Stop() = 0;
  // Waits for the worker's thread to end; nothing on that thread itself.
  virtual void Join() = 0;
};
using WorkerPtr = std::shared_ptr<Worker>;

// The work for one task, under the worker's context.
using ProcessFunc = std::function<void(const runtime::Context& ctx, const TaskPtr& task)>;

class BaseWorker : public Worker {
 public:
  // The id is `workerType` + "#" + a new random UUID. `bus` may be null.
  BaseWorker(const runtime::Context& poolCtx, HandOffQueuePtr taskChan, ProcessFunc process,
             std::shared_ptr<ErrorNotifyBus> bus, std::string workerType, log::Logger logger);
  ~BaseWorker() override;
  BaseWorker(const BaseWorker&) = delete;
  BaseWorker& operator=(const BaseWorker&) = delete;

  std::string GetID() const override { return id_; }
  bool IsStopped() const override { return state_.load() == 0; }
  void SetExitCallback(ExitFunc cb) override;
  void SetTaskCompleteCallback(TaskCompleteFunc cb) override;
  void SetTaskStartCallback(TaskStartFunc cb) override;
  void SetLogger(log::Logger logger);
  void Start() override;
  void Stop() override;
  void Join() override;

  // Tells the user of the failures they can act on ("ErrorNotify"): quota,
  // network, local permission and missing local file. Concrete workers call
  // it with the last error of each task. keep this spelling
  void ProcessErrr(const clienterror::Error& err) const;

 private:
  void Loop();
  void RunTasks();

  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  HandOffQueuePtr taskChan_;
  std::atomic<std::int32_t> state_{0};
  mutable std::mutex mu_;  // guards the callbacks and the logger
  TaskStartFunc taskStartCallback_;
  TaskCompleteFunc taskCompleteCallback_;
  ExitFunc exitCallback_;
  ProcessFunc process_;
  std::shared_ptr<ErrorNotifyBus> bus_;
  std::string workerType_;
  std::string id_;
  log::Logger logger_;
  std::mutex threadMu_;
  // Last: runs Loop, which uses every member above.
  std::thread thread_;
};

// Context values that label the worker metric; the task managers set them.
inline const runtime::ContextKey kDomainIDKey{"DomainID"};  // std::string
inline const runtime::ContextKey kUserIDKey{"UserID"};      // std::string
inline const runtime::ContextKey kActionKey{"Action"};      // model::TransferAction

// Adds delta to the process's live-worker count "worker" (meter
// "datatransfer"), labelled from the context's values. Any thread.
void AddWorkerCount(const runtime::Context& ctx, std::string_view workerType, std::int64_t delta);

}  // namespace sylvane::datatransfer::worker
