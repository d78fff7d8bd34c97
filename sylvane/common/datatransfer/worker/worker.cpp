/*
 * Runs one thread per worker that pulls tasks from the shared hand-over queue and passes them to
 * callbacks and the process function. Start launches Loop, which wraps RunTasks with the worker
 * count, exception logging and the exit callback. Stop only cancels the worker's context, which
 * ends a blocked Receive; Join waits for the thread. mu_ guards the callbacks and logger,
 * threadMu_ the thread handle.
 */
#include "sylvane/common/datatransfer/worker/worker.h"

#include <exception>
#include <utility>

#include "sylvane/common/datatransfer/worker/hand_off.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/metric/meter.h"
#include "sylvane/common/runtime/panic.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::worker {

BaseWorker::BaseWorker(const runtime::Context& poolCtx, HandOffQueuePtr taskChan, ProcessFunc process,
                       std::shared_ptr<ErrorNotifyBus> bus, std::string workerType, log::Logger logger)
    : taskChan_(std::move(taskChan)),
      process_(std::move(process)),
      bus_(std::move(bus)),
      workerType_(std::move(workerType)),
      id_(workerType_ + "#" + runtime::NewUuidString()),
      logger_(logger ? std::move(logger) : log::GetDefaultLogger()) {
  auto c = runtime::WithCancel(poolCtx);
  ctx_ = std::move(c.ctx);
  cancel_ = std::move(c.cancel);
}

BaseWorker::~BaseWorker() {
  // Cancelling first lets a Receive in progress return; otherwise the join below could wait
  // forever.
  cancel_();
  std::lock_guard l(threadMu_);
  if (!thread_.joinable()) return;
  // Released on its own thread (a callback held the last reference).
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void BaseWorker::SetExitCallback(ExitFunc cb) {
  std::lock_guard l(mu_);
  exitCallback_ = std::move(cb);
}

void BaseWorker::SetTaskCompleteCallback(TaskCompleteFunc cb) {
  std::lock_guard l(mu_);
  taskCompleteCallback_ = std::move(cb);
}

void BaseWorker::SetTaskStartCallback(TaskStartFunc cb) {
  std::lock_guard l(mu_);
  taskStartCallback_ = std::move(cb);
}

void BaseWorker::SetLogger(log::Logger logger) {
  std::lock_guard l(mu_);
  logger_ = std::move(logger);
}

void BaseWorker::Start() {
  std::int32_t expected = 0;
  // Only the change from 0 to 1 starts a thread, so a second Start on a running worker does
  // nothing.
  if (!state_.compare_exchange_strong(expected, 1)) return;
  std::lock_guard l(threadMu_);
  thread_ = std::thread([this] { Loop(); });
}

void BaseWorker::Stop() {
  std::int32_t expected = 1;
  // Acts only on a started worker and does not wait, so a task already in process_ sees no more
  // than its context cancelled.
  if (state_.compare_exchange_strong(expected, 0)) cancel_();
}

void BaseWorker::Join() {
  std::thread t;
  {
    std::lock_guard l(threadMu_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    // Moved out so the join runs without threadMu_; a callback on the worker's thread can then
    // call Join and return at once. A second caller also returns at once, without waiting for the
    // thread to end.
    t = std::move(thread_);
  }
  t.join();
}

void BaseWorker::RunTasks() {
  for (;;) {
    if (IsStopped()) return;
    TaskPtr task = taskChan_ ? taskChan_->Receive(ctx_) : nullptr;
    if (!task) return;  // the worker's context ended or the queue closed
    // A stopped worker leaves its task to the store; a later pass finds it.
    if (IsStopped()) return;
    TaskStartFunc start;
    TaskCompleteFunc complete;
    {
      std::lock_guard l(mu_);
      // Copied so the callbacks run without mu_ and may call the setters themselves. A callback
      // set while a task runs applies from the next task.
      start = taskStartCallback_;
      complete = taskCompleteCallback_;
    }
    // True from the start callback means the task needs nothing more here: both process_ and the
    // complete callback are skipped.
    if (start && start(task, *this)) continue;
    if (process_) process_(ctx_, task);
    if (complete) complete(task, *this);
  }
}

void BaseWorker::Loop() {
  runtime::SetCurrentThreadName("dt-" + workerType_);
  AddWorkerCount(ctx_, "", 1);
  log::Logger logger;
  {
    std::lock_guard l(mu_);
    logger = logger_;
  }
  // An exception leaving a thread function would terminate the program. One thrown by a task ends
  // this worker, skips that task's complete callback, and still reaches the exit callback below.
  try {
    RunTasks();
  } catch (const std::exception& e) {
    logger.Warnf("WorkerPanic", log::String("Error", e.what()), log::String("ID", id_), log::Stack("Crash"));
  } catch (...) {
    logger.Warnf("WorkerPanic", log::String("Error", "unknown exception"), log::String("ID", id_), log::Stack("Crash"));
  }
  ExitFunc exit;
  {
    std::lock_guard l(mu_);
    exit = exitCallback_;
  }
  if (exit) {
    logger.Debugf("WorkerExit", log::Bool("IsStopped", IsStopped()), log::String("ID", id_));
    exit(*this);
  }
  // Same context and type as the increment, so both land on the same series and cancel out.
  AddWorkerCount(ctx_, "", -1);
}

void BaseWorker::ProcessErrr(const clienterror::Error& err) const {
  if (!err || !bus_) return;
  // The tests are independent, so an error matching two of them is published twice and one
  // matching none is dropped. The first two pass err on; the file cases publish a fixed error
  // instead.
  if (err == vesk::veskerror::ErrQuotaExhausted) bus_->Publish(kErrorNotifyTopic, err);
  if (err == vesk::veskerror::ErrNetworkFailed) bus_->Publish(kErrorNotifyTopic, err);
  if (fs::IsPermissionError(err)) bus_->Publish(kErrorNotifyTopic, ErrLocalFileNoPermission);
  if (fs::IsNotExistError(err)) bus_->Publish(kErrorNotifyTopic, ErrLocalFileNoExisted);
}

namespace {

// The counter together with the provider version it was made for, so a changed version shows that
// it is stale.
struct WorkerMetric {
  std::uint64_t version = 0;
  metric::Int64UpDownCounter counter;
};

}  // namespace

void AddWorkerCount(const runtime::Context& ctx, std::string_view workerType, std::int64_t delta) {
  // Made once per provider: a test that installs its own provider gets its own.
  static std::mutex mu;
  static WorkerMetric m;
  metric::Int64UpDownCounter counter;
  {
    std::lock_guard l(mu);
    const auto v = metric::MeterProviderVersion();
    if (m.version != v) {
      m.counter = metric::GetMeter("datatransfer").NewInt64UpDownCounter("worker");
      m.version = v;
    }
    // Copied under the lock, so Add runs outside it while another thread may replace the cached
    // counter.
    counter = m.counter;
  }
  const auto* domain = ctx.ValueAs<std::string>(kDomainIDKey);
  const auto* user = ctx.ValueAs<std::string>(kUserIDKey);
  const auto* action = ctx.ValueAs<model::TransferAction>(kActionKey);
  // Adds a change, not a total: three workers started and one ended give +1 +1 +1 -1, so 2. Values
  // missing from the context become empty attributes.
  counter.Add(delta, {runtime::StringAttr("DomainID", domain ? *domain : std::string()),
                      runtime::StringAttr("userID", user ? *user : std::string()),
                      runtime::StringAttr("Action", std::string(action ? model::TransferActionName(*action) : "")),
                      runtime::StringAttr("WorkerType", std::string(workerType))});
}

}  // namespace sylvane::datatransfer::worker
