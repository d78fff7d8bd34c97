/*
 * Follows the progress of both transfer directions and reports when the engine has run out of
 * work. One thread takes timer ticks and speed records from a single channel; a tick refreshes the
 * figures from the task manager and the queues, tests for completion, calls the callbacks and
 * sends metrics. Speed records come from the task manager's thread and only pass through the
 * channel. Stop cancels the context, which ends the loop, and then joins the thread.
 */
#include "sylvane/domain/syncengine/components/progress_processor.h"

#include <exception>

#include <fmt/format.h>

#include "sylvane/domain/syncengine/components/errors.h"

namespace sylvane::components {

namespace {
// Bound for each direction on speed records waiting in the channel, so a slow tick cannot let them
// pile up. With 500 upload records waiting the next one is dropped, while download records still
// get in.
constexpr int kMaxPendingSpeedRecords = 500;

// Gives "3/10" for 3 and 10.
std::string ProgressPair(std::int64_t a, std::int64_t b) { return fmt::format("{}/{}", a, b); }

// The values are matched by position, so their order must follow the fields of the tally's struct.
syncenginemetrics::ProgressMetricsTally::Values MetricValues(const progress::Progress& p) {
  return {p.GetTransferredCnt(), p.GetTransferredSize(), p.GetTransferredSpeed(), p.GetFailedTaskCnt(),
          p.GetQueueLength()};
}
}  // namespace

std::shared_ptr<ProgressProcessorImpl> NewProgressProcessor(const runtime::Context& ctx, log::Logger logger,
                                                            runtime::Duration interval, EventQueueSetPtr queueSet,
                                                            TaskManagerPtr taskManager, CompletedCallback completed,
                                                            UnCompletedCallback uncompleted) {
  return std::make_shared<ProgressProcessorImpl>(ctx, std::move(logger), interval, std::move(queueSet),
                                                 std::move(taskManager), std::move(completed), std::move(uncompleted));
}

ProgressProcessorImpl::ProgressProcessorImpl(const runtime::Context& ctx, log::Logger logger,
                                             runtime::Duration interval, EventQueueSetPtr queueSet,
                                             TaskManagerPtr taskManager, CompletedCallback completed,
                                             UnCompletedCallback uncompleted)
    : life_(runtime::WithCancel(ctx)),
      logger_(std::move(logger)),
      taskManager_(std::move(taskManager)),
      interval_(interval),
      queueSet_(std::move(queueSet)),
      uncompletedCallback_(std::move(uncompleted)),
      completedCallback_(std::move(completed)) {
  // Fills the figures once, so that getters and IsCompleted have real numbers before the first
  // tick.
  update();
}

ProgressProcessorImpl::~ProgressProcessorImpl() { Stop(); }

// May be called while the thread runs: checkCompleted copies the callbacks under the same lock, so
// a new one takes effect at the next check.
void ProgressProcessorImpl::RegisterCompletedCallback(CompletedCallback cb) {
  std::lock_guard l(cbMu_);
  completedCallback_ = std::move(cb);
}

void ProgressProcessorImpl::RegisterUncompletedCallback(UnCompletedCallback cb) {
  std::lock_guard l(cbMu_);
  uncompletedCallback_ = std::move(cb);
}

clienterror::Error ProgressProcessorImpl::Start() {
  logger_.Infof("TryToStartProgressProcessor");
  if (!taskManager_) {
    logger_.Errorf("ProgressSetNotInit");
    return ErrNilTaskManager;
  }
  std::int64_t expected = 0;
  // State 0 means no thread is running, 1 starting and 2 started; run puts it back to 0 as it
  // ends. The exchange lets just one of several concurrent callers create the thread.
  if (!state_.compare_exchange_strong(expected, 1)) {
    logger_.Warnf("ProgressProcessorAlreadyStarted");
    return ErrProgressProcessorNotStopped;
  }
  thread_ = runtime::Thread("engine-progress", [this] { run(); });
  state_.store(2);
  logger_.Debugf("ProgressProcessorStart");
  return {};
}

void ProgressProcessorImpl::Stop() {
  // Wakes the loop from its wait in Receive. The thread uses this object through a plain pointer,
  // so the join below has to finish before the members are destroyed.
  life_.cancel();
  {
    // The flag and the timer change under one lock with scheduleTick: either the tick was
    // scheduled first and is cancelled here, or scheduleTick sees the flag and schedules nothing.
    // Later calls return at the flag.
    std::lock_guard l(pendingMu_);
    if (stopping_) return;
    stopping_ = true;
    if (tickTimer_ != 0) (void)life_.ctx.GetClock().Cancel(tickTimer_);
  }
  logger_.Infof("ProgressProcessorStop");
  if (thread_.Joinable()) thread_.Join();
}

void ProgressProcessorImpl::scheduleTick() {
  // The timer callback gets its own handle on the channel and not this object, so a tick that
  // fires late touches no member of the processor.
  auto items = items_;
  std::lock_guard l(pendingMu_);
  if (stopping_) return;
  auto& clock = life_.ctx.GetClock();
  tickTimer_ = clock.ScheduleAt(clock.SteadyNow() + interval_, [items]() mutable { (void)items.TrySend(Tick{}); });
}

void ProgressProcessorImpl::offerSpeed(bool upload, std::int64_t speed) {
  {
    std::lock_guard l(pendingMu_);
    int& pending = upload ? pendingUp_ : pendingDown_;
    // Counted before sending, because run takes the count down as soon as it receives the record;
    // the other order could take it below zero for a moment.
    if (stopping_ || pending >= kMaxPendingSpeedRecords) return;
    ++pending;
  }
  (void)items_.TrySend(SpeedRecord{upload, speed});
}

void ProgressProcessorImpl::run() {
  // The subscription handlers hold a weak pointer, so a subscription does not keep the processor
  // alive, and a record arriving after its end is ignored. This needs an object owned by a
  // shared_ptr, as NewProgressProcessor makes it.
  std::weak_ptr<ProgressProcessorImpl> weak = weak_from_this();
  auto handlerFor = [weak, this](bool upload) {
    return [weak, upload, logger = logger_](const TaskProgress& p) {
      logger.Debugf(upload ? "TaskManagerUploadCallbackTaskProgress" : "TaskManagerDownloadCallbackTaskProgress");
      if (auto self = weak.lock()) self->offerSpeed(upload, p.TotalSpeed);
    };
  };
  const auto upSub = taskManager_->SubscribeTaskProgress(TransferAction::Upload, interval_, handlerFor(true));
  const auto downSub = taskManager_->SubscribeTaskProgress(TransferAction::Download, interval_, handlerFor(false));
  try {
    scheduleTick();
    for (;;) {
      // An empty result, as after Stop cancels the context, ends the loop.
      auto got = items_.Receive(life_.ctx);
      if (!got) break;
      if (auto* rec = std::get_if<SpeedRecord>(&*got)) {
        {
          std::lock_guard l(pendingMu_);
          --(rec->upload ? pendingUp_ : pendingDown_);
        }
        (rec->upload ? uploadProgress_ : downloadProgress_)->SetTransferredSpeed(rec->speed);
        // A speed record neither refreshes the other figures nor schedules a tick; the pending
        // tick does that.
        continue;
      }
      update();
      checkCompleted();
      syncenginemetrics::SyncProgressMetrics(life_.ctx, MetricValues(*uploadProgress_),
                                             MetricValues(*downloadProgress_), tally_);
      // The next tick is scheduled only after this one's work, so ticks never overlap; the period
      // is the interval plus the time the work and any callbacks took.
      scheduleTick();
    }
    logger_.Infof("ProgressProcessorCtxDone");
  } catch (const std::exception& e) {
    logger_.Errorf("ProgressProcessorPanic", log::String("Error", e.what()), log::StackSkip("StackTrace", 1));
  } catch (...) {
    logger_.Errorf("ProgressProcessorPanic", log::String("Error", "unknown"), log::StackSkip("StackTrace", 1));
  }
  // Reached after a normal end and after a caught exception alike: both subscriptions are dropped
  // first, then the channel they feed is closed, and state 0 is set last.
  taskManager_->UnsubscribeTaskProgress(TransferAction::Download, downSub);
  taskManager_->UnsubscribeTaskProgress(TransferAction::Upload, upSub);
  items_.Close();
  state_.store(0);
}

void ProgressProcessorImpl::update() {
  if (taskManager_) {
    for (auto action : {TransferAction::Upload, TransferAction::Download}) {
      const TaskStatistics s = taskManager_->GetStatistics(action);
      auto& p = action == TransferAction::Upload ? uploadProgress_ : downloadProgress_;
      p->SetTransferredSize(s.TransferredSize);
      p->SetTotalSize(s.TotalSize);
      p->SetTaskCnt(s.TaskCount);
      p->SetFailedTaskCnt(s.FailedTaskCount);
    }
  }
  // The upload side shows the local full-scan queue and the download side the combined-scan queue;
  // the other queues count only in TotalLength. Without a queue set both lengths keep their last
  // value.
  if (queueSet_) {
    uploadProgress_->SetQueueLength(queueSet_->localFullScanQueue ? queueSet_->localFullScanQueue->Length() : 0);
    downloadProgress_->SetQueueLength(queueSet_->combineScanEvtQueue ? queueSet_->combineScanEvtQueue->Length() : 0);
  }
}

// Complete means empty queues, no operation left to handle and no task other than failed ones.
// With 3 tasks of which 3 failed it is true, with 2 failed it is false, and with no tasks 0 >= 0
// makes it true. The task figures are refreshed only when the first two tests pass, so a call may
// change them.
bool ProgressProcessorImpl::IsCompleted() {
  if (queueSet_ && queueSet_->TotalLength() > 0) return false;
  if (uploadProgress_->GetOperationToHandle() + downloadProgress_->GetOperationToHandle() > 0) return false;
  update();
  return uploadProgress_->GetFailedTaskCnt() + downloadProgress_->GetFailedTaskCnt() >=
         uploadProgress_->GetTaskCnt() + downloadProgress_->GetTaskCnt();
}

void ProgressProcessorImpl::ResetProcessCnt() {
  logger_.Debugf("ResetProcessCnt");
  uploadProgress_->Reset();
  downloadProgress_->Reset();
}

void ProgressProcessorImpl::checkCompleted() {
  UnCompletedCallback uncompleted;
  CompletedCallback completed;
  {
    // Copied so that the callbacks run without the lock; one that registers another callback would
    // otherwise deadlock.
    std::lock_guard l(cbMu_);
    uncompleted = uncompletedCallback_;
    completed = completedCallback_;
  }
  if (!IsCompleted()) {
    if (uncompleted) uncompleted();
    // One unfinished check starts the count again, so only an unbroken run of finished checks
    // leads to completion.
    completeTimes_.store(0);
    progressLog();
    return;
  }
  const std::int64_t times = completeTimes_.fetch_add(1) + 1;
  // A short gap between two pieces of work is not taken for the end: checks 1 to 4 report nothing,
  // and the fifth logs once.
  if (times == 5) {
    progressLog();
    logger_.Debugf("SyncCompleted");
  }
  if (times == 20) ResetProcessCnt();
  // From the fifth check on, the callback is called at each finished check and not just once, so
  // it must bear repeated calls.
  if (times >= 5 && completed) completed(uploadProgress_->GetTotalSize() + downloadProgress_->GetTotalSize());
}

void ProgressProcessorImpl::progressLog() {
  // Asked afresh instead of passed in, so the logged value can differ from the one that led
  // checkCompleted here.
  const bool done = IsCompleted();
  const auto& d = *downloadProgress_;
  const auto& u = *uploadProgress_;
  const auto dInfo = d.GetSummaryProgressInfo();
  const auto uInfo = u.GetSummaryProgressInfo();
  std::string queues;
  if (queueSet_) {
    // Null queues print as 0. The total is read apart from the single lengths, so in a busy engine
    // they need not add up to it.
    auto len = [](const auto& q) { return q ? q->Length() : 0; };
    const auto& s = *queueSet_;
    queues = fmt::format("total-{}/ln-{}/lfs-{}/lr-{}/rn-{}/rfs-{}/rr-{}/cs-{}/ud-{}/dd-{}", s.TotalLength(),
                         len(s.localNotifyEventQueue), len(s.localFullScanQueue), len(s.localRetryQueue),
                         len(s.remoteNotifyEventQueue), len(s.remoteFullScanQueue), len(s.remoteRetryQueue),
                         len(s.combineScanEvtQueue), len(s.UploadDoneEvtQueue), len(s.DownloadDoneEvtQueue));
  }
  // Count pairs read as done out of known: 7 transferred and 3 transferring give "7/10". Keys
  // ending in D/U put download first.
  logger_.Infof(
      "SyncProgress", log::Bool("IsCompleted", done),
      log::String("DTransSize", ProgressPair(d.GetTransferredSize(), d.GetTotalSize())),
      log::String("DTranCnt", ProgressPair(d.GetTransferredCnt(), d.GetTransferredCnt() + d.GetTransferringCnt())),
      log::String("_DHandleOp",
                  ProgressPair(d.GetOperationHandled(), d.GetOperationHandled() + d.GetOperationToHandle())),
      log::String("DProgressInfo", ProgressPair(dInfo.Current, dInfo.Total)),
      log::Int64("DSumProgress", d.GetSummaryProgress()),
      log::String("UTransSize", ProgressPair(u.GetTransferredSize(), u.GetTotalSize())),
      log::String("UTranCnt", ProgressPair(u.GetTransferredCnt(), u.GetTransferredCnt() + u.GetTransferringCnt())),
      log::String("_UHandleOp",
                  ProgressPair(u.GetOperationHandled(), u.GetOperationHandled() + u.GetOperationToHandle())),
      log::String("UProgressInfo", ProgressPair(uInfo.Current, uInfo.Total)),
      log::Int64("USumProgress", u.GetSummaryProgress()),
      log::String("FullScanQueueLength D/U:", ProgressPair(d.GetQueueLength(), u.GetQueueLength())),
      log::String("_QueueLength", queues),
      log::String("_FailedTaskCnt D/U", ProgressPair(d.GetFailedTaskCnt(), u.GetFailedTaskCnt())),
      log::String("_AllTaskCnt D/U", ProgressPair(d.GetTaskCnt(), u.GetTaskCnt())),
      log::String("Speed D/U", ProgressPair(d.GetTransferredSpeed(), u.GetTransferredSpeed())));
}

}  // namespace sylvane::components
