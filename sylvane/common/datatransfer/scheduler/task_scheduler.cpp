#include "sylvane/common/datatransfer/scheduler/task_scheduler.h"

#include <utility>

#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/select.h"
#include "sylvane/common/runtime/timer.h"
#include "sylvane/common/runtime/timetext.h"

namespace sylvane::datatransfer::scheduler {

using model::TaskState;

std::string DescribeListTaskOption(const ListTaskOption& opt) {
  std::string out = "states=[";
  for (std::size_t i = 0; i < opt.States.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<int>(opt.States[i]));
  }
  out += "]";
  if (opt.Paused) out += " paused=" + std::to_string(*opt.Paused);
  if (opt.Action) out += " action=" + std::to_string(static_cast<int>(*opt.Action));
  if (opt.NextRetryTime) out += " next_retry_time<" + std::to_string(opt.NextRetryTime->time_since_epoch().count());
  out += " limit=" + std::to_string(opt.Limit) + " offset=" + std::to_string(opt.Offset);
  return out;
}

bool Pausable::Pause() {
  std::int32_t expected = 0;
  return isPaused_.compare_exchange_strong(expected, 1);
}

bool Pausable::Resume() {
  std::int32_t expected = 1;
  if (!isPaused_.compare_exchange_strong(expected, 0)) return false;
  // Under the lock, so a pass that saw the flag set and is about to wait
  // cannot miss this wake-up.
  std::lock_guard l(mu_);
  cv_.notify_all();
  return true;
}

bool Pausable::WaitResume() {
  std::unique_lock l(mu_);
  if (!IsPaused() || released_) return false;
  cv_.wait(l, [&] { return !IsPaused() || released_; });
  return true;
}

void Pausable::Release() {
  isPaused_.store(0);
  std::lock_guard l(mu_);
  released_ = true;
  cv_.notify_all();
}

BaseTaskScheduler::BaseTaskScheduler(const runtime::Context& ctx, std::unique_ptr<worker::WorkerPool> pool,
                                     ListTaskFunc listTask, std::vector<TaskState> stateToPull, log::Logger logger)
    : pausable_(std::make_shared<Pausable>()),
      pool_(std::move(pool)),
      pullSignal_(kPullSignalCapacity),
      listTask_(std::move(listTask)),
      stateToPull_(std::move(stateToPull)),
      logger_(logger ? std::move(logger) : log::GetDefaultLogger()) {
  auto c = runtime::WithCancel(ctx);
  ctx_ = std::move(c.ctx);
  cancel_ = std::move(c.cancel);
  // A pass that met a task still held by its worker (a stopped one ending
  // it, as a pause then a resume leaves it) pushed nothing, and no other
  // wake-up may come: the store is read again once the worker lets go.
  pool_->SetSkippedTaskReleasedCallback([this](const std::string&) {
    if (!IsStopped()) Signal();
  });
}

BaseTaskScheduler::~BaseTaskScheduler() { Stop(); }

void BaseTaskScheduler::Signal() { (void)pullSignal_.TrySend(true); }

void BaseTaskScheduler::PushTask(const worker::TaskPtr& /*task*/) {
  if (!IsStopped()) Signal();
}

clienterror::Error BaseTaskScheduler::ResumeTask(const runtime::Context& /*ctx*/, const std::string& /*taskID*/) {
  Signal();
  return {};
}

clienterror::Error BaseTaskScheduler::StopTask(const runtime::Context& /*ctx*/, const std::string& taskID) {
  pool_->StopWorker(taskID);
  return {};
}

clienterror::Error BaseTaskScheduler::PauseAll(const runtime::Context& /*ctx*/) {
  if (IsStopped()) return {};
  pausable_->Pause();
  pool_->StopAllWorker();
  return {};
}

clienterror::Error BaseTaskScheduler::ResumeAll(const runtime::Context& /*ctx*/) {
  if (IsStopped()) return {};
  pausable_->Resume();
  Signal();
  return {};
}

void BaseTaskScheduler::SetRoutineCount(std::int32_t n) { pool_->SetMaxWorkerCount(n); }

void BaseTaskScheduler::Start() {
  if (IsStopped() || started_.exchange(true)) return;
  stopWg_.Add(1);
  tickThread_ = runtime::Thread("dt-sched-tick", [this] { TickLoop(); });
  pullThread_ = runtime::Thread("dt-sched-pull", [this] { PullLoop(); });
}

void BaseTaskScheduler::Stop() {
  if (stopping_.exchange(true)) return;
  // Cancelled before the gate opens, so a pass let through sees the stop
  // and lists nothing more.
  cancel_();
  pausable_->Release();
  pool_->Stop();
  stopWg_.Wait();
  pullThread_.Join();
  tickThread_.Join();
  logger_.Infof("TaskSchedulerStop");
}

void BaseTaskScheduler::TickLoop() {
  runtime::Ticker ticker(ctx_.ClockPtr(), kPullTickPeriod);
  bool done = false;
  runtime::Select sel;
  sel.Receive(ticker.C(),
              [&](std::expected<runtime::SysTime, runtime::ChanError> t) {
                if (t && !pausable_->IsPaused() && !IsStopped()) Signal();
              })
      .Done(ctx_, [&] { done = true; });
  while (!done) sel.Wait();
  ticker.Stop();
  pullSignal_.Close();
}

void BaseTaskScheduler::WaitAfterFailure() {
  // A store that keeps failing would otherwise be asked again at once,
  // spinning a core and flooding the log.
  runtime::Channel<bool> expired(1);
  auto timer =
      runtime::Timer::Once(ctx_.ClockPtr(), kPullRetryDelay, [expired]() mutable { (void)expired.TrySend(true); });
  runtime::Select sel;
  sel.Receive(pullSignal_, nullptr).Receive(expired, nullptr).Done(ctx_, [] {});
  sel.Wait();
  timer.Stop();
}

void BaseTaskScheduler::PullLoop() {
  try {
    while (!ctx_.IsDone()) {
      const std::vector<TaskState> states = stateToPull_;
      // Tasks left in Processing by an earlier run are picked up once.
      if (!stateToPull_.empty() && stateToPull_.front() == TaskState::kProcessing) {
        stateToPull_.erase(stateToPull_.begin());
      }
      if (auto err = PullPass(states)) {
        logger_.Errorf("PullTaskFailed", log::NamedError("error", err));
        WaitAfterFailure();
        continue;
      }
      if (!IsStopped()) (void)pullSignal_.Receive(ctx_);
    }
  } catch (const std::exception& e) {
    std::vector<std::string> states;
    for (auto s : stateToPull_) states.emplace_back(model::TaskStateName(s));
    log::GetDefaultLogger().Errorf("PullTaskPanic", log::String("Error", e.what()),
                                   log::Strings("StatesToPull", states), log::Stack("Stack"));
  } catch (...) {
    log::GetDefaultLogger().Errorf("PullTaskPanic", log::String("Error", "unknown exception"), log::Stack("Stack"));
  }
  logger_.Infof("ExitScheduler");
  stopWg_.Done();
}

clienterror::Error BaseTaskScheduler::PullPass(const std::vector<TaskState>& states) {
  for (const TaskState state : states) {
    int offset = 0;
    for (;;) {
      if (pausable_->WaitResume()) offset = 0;
      if (IsStopped()) return {};
      ListTaskOption opt;
      opt.States = {state};
      opt.Paused = 0;
      opt.NextRetryTime = ctx_.GetClock().Now();
      opt.Limit = kPullPageSize;
      opt.Offset = offset;
      auto page = listTask_(ctx_, opt);
      if (!page) return page.error();
      bool paused = false;
      for (const auto& task : *page) {
        if (pausable_->IsPaused()) {
          offset = 0;
          paused = true;
          break;
        }
        if (IsStopped()) return {};
        pool_->Push(task);
        ++offset;
      }
      if (paused) continue;
      if (page->empty()) break;
    }
  }
  return {};
}

namespace {

std::unique_ptr<worker::WorkerPool> MakePool(const runtime::Context& ctx, worker::WorkerFactory newWorker,
                                             std::int32_t workerCount, std::string_view type,
                                             const log::Logger& logger) {
  auto pool = std::make_unique<worker::WorkerPool>(ctx, std::move(newWorker), workerCount, logger);
  pool->SetWorkerType(std::string(type));
  return pool;
}

std::vector<worker::TaskPtr> AsPoolTasks(std::vector<model::TransferTaskPtr> tasks) {
  std::vector<worker::TaskPtr> out;
  out.reserve(tasks.size());
  for (auto& t : tasks) out.push_back(std::make_shared<worker::TransferTaskItem>(std::move(t)));
  return out;
}

}  // namespace

std::unique_ptr<BaseTaskScheduler> NewFileTaskScheduler(const runtime::Context& ctx,
                                                        std::shared_ptr<FileTaskSource> source,
                                                        model::TransferAction action, worker::WorkerFactory newWorker,
                                                        std::int32_t workerCount, log::Logger logger) {
  const bool upload = action == model::TransferAction::kUpload;
  auto pool =
      MakePool(ctx, std::move(newWorker), workerCount, upload ? kUploadFileWorkType : kDownloadFileWorkType, logger);
  ListTaskFunc list = [source, action, upload, logger](
                          const runtime::Context& c,
                          const ListTaskOption& given) -> clienterror::Result<std::vector<worker::TaskPtr>> {
    ListTaskOption opt = given;
    opt.Action = action;
    opt.Order = TaskOrder::kCreateIDAsc;
    if (upload) {
      logger.Debugf("BeginListTask", log::String("option", DescribeListTaskOption(opt)),
                    log::String("Action", "upload"));
    }
    auto tasks = source->ListTransferTask(c, opt);
    if (upload) {
      logger.Debugf("ListTask", log::String("option", DescribeListTaskOption(opt)), log::String("Action", "upload"));
    }
    if (!tasks) return std::unexpected(tasks.error());
    return AsPoolTasks(std::move(*tasks));
  };
  return std::make_unique<BaseTaskScheduler>(
      ctx, std::move(pool), std::move(list),
      std::vector<TaskState>{TaskState::kProcessing, TaskState::kWaiting, TaskState::kRetry}, std::move(logger));
}

std::unique_ptr<BaseTaskScheduler> NewFileTaskMemScheduler(const runtime::Context& ctx,
                                                           std::shared_ptr<FileTaskSource> source,
                                                           model::TransferAction action,
                                                           worker::WorkerFactory newWorker, std::int32_t workerCount,
                                                           log::Logger logger) {
  const bool upload = action == model::TransferAction::kUpload;
  auto pool =
      MakePool(ctx, std::move(newWorker), workerCount, upload ? kUploadFileWorkType : kDownloadFileWorkType, logger);
  // Ignores the state and offset of the pass: one due task at a time.
  ListTaskFunc list = [source, action](
                          const runtime::Context& c,
                          const ListTaskOption& given) -> clienterror::Result<std::vector<worker::TaskPtr>> {
    ListTaskOption opt;
    opt.States = {TaskState::kWaiting, TaskState::kRetry};
    opt.Action = action;
    opt.Paused = 0;
    opt.NextRetryTime = given.NextRetryTime;
    opt.Order = TaskOrder::kStateThenPriorityAsc;
    opt.Offset = 0;
    opt.Limit = 1;
    auto tasks = source->ListTransferTask(c, opt);
    if (!tasks) return std::unexpected(tasks.error());
    if (tasks->empty()) return std::vector<worker::TaskPtr>{};
    tasks->resize(1);
    // Not cut short by a stop: the mark must land whole.
    if (auto err = source->SetTaskPriority(runtime::Context::Background(c.ClockPtr()), *tasks->front(), -1)) {
      return std::unexpected(err);
    }
    tasks->front()->Priority = -1;
    return AsPoolTasks(std::move(*tasks));
  };
  return std::make_unique<BaseTaskScheduler>(ctx, std::move(pool), std::move(list),
                                             std::vector<TaskState>{TaskState::kWaiting, TaskState::kRetry},
                                             std::move(logger));
}

namespace {

using ScanSelfRef = std::shared_ptr<std::atomic<TaskScheduler*>>;

worker::WorkerFactory ScanPoolFactory(ScanWorkerFactory newWorker, const ScanSelfRef& self) {
  return [newWorker = std::move(newWorker), self](const runtime::Context& c, worker::HandOffQueuePtr q) {
    return newWorker(c, std::move(q), [self](const worker::TaskPtr& t) {
      if (auto* s = self->load()) s->PushTask(t);
    });
  };
}

ListTaskFunc ScanList(std::shared_ptr<ScanTaskSource> source) {
  return [source = std::move(source)](const runtime::Context& c, const ListTaskOption& opt) {
    return source->ListScanTask(c, opt);
  };
}

}  // namespace

ScanTaskScheduler::ScanTaskScheduler(const runtime::Context& ctx, std::shared_ptr<TaskScheduler> fileScheduler,
                                     std::shared_ptr<ScanTaskSource> source, worker::TaskKind kind,
                                     ScanWorkerFactory newWorker, std::int32_t workerCount, log::Logger logger)
    : ScanTaskScheduler(ctx, std::move(fileScheduler), std::move(source), kind, std::move(newWorker), workerCount,
                        std::move(logger), std::make_shared<std::atomic<TaskScheduler*>>(nullptr)) {}

ScanTaskScheduler::ScanTaskScheduler(const runtime::Context& ctx, std::shared_ptr<TaskScheduler> fileScheduler,
                                     std::shared_ptr<ScanTaskSource> source, worker::TaskKind kind,
                                     ScanWorkerFactory newWorker, std::int32_t workerCount, log::Logger logger,
                                     SelfRef self)
    : BaseTaskScheduler(
          ctx,
          MakePool(ctx, ScanPoolFactory(std::move(newWorker), self), workerCount,
                   kind == worker::TaskKind::kUploadScan ? kUploadScanWorkType : kDownloadScanWorkType, logger),
          ScanList(std::move(source)), {TaskState::kProcessing, TaskState::kWaiting, TaskState::kRetry}, logger),
      fileScheduler_(std::move(fileScheduler)),
      kind_(kind) {
  self->store(this);
}

void ScanTaskScheduler::PushTask(const worker::TaskPtr& task) {
  if (!task) return;
  if (task->Kind() == worker::TaskKind::kTransfer) {
    if (fileScheduler_) fileScheduler_->PushTask(task);
    return;
  }
  if (task->Kind() == kind_) BaseTaskScheduler::PushTask(task);
}

}  // namespace sylvane::datatransfer::scheduler
