/*
 * Builds progress reports on a loop thread and hands them to subscribers, each on its own delivery
 * thread, so that a slow one does not hold up the others. A clock timer or a retry signal wakes
 * the loop; it reads the running tasks, adds the finished ones left by Publish and puts a copy of
 * the report into each handler that is due. Flags, handlers and finished tasks are guarded by
 * s_->mu, the speed entries by speedMu_; where both are held, speedMu_ is taken first. Start after
 * Stop does nothing.
 */
#include "sylvane/common/datatransfer/taskmanager/base/task_progress.h"

#include <chrono>
#include <set>
#include <vector>
#include <utility>

namespace sylvane::datatransfer::taskmanager {

namespace {
// Due times are checked once per tick, so an interval is in effect rounded up: with 1.5 s, tick 1
// is too early, tick 2 delivers and the next due time is 3.5 s, served at tick 4.
constexpr runtime::Duration kTick = std::chrono::seconds(1);
}  // namespace

TaskProgressLoop::TaskProgressLoop(RunningTasks running, std::shared_ptr<runtime::Clock> clock, log::Logger logger)
    : running_(std::move(running)), clock_(std::move(clock)), logger_(std::move(logger)) {}

TaskProgressLoop::~TaskProgressLoop() { Stop(); }

// Call it where no other thread writes the task's plain fields. ActionID, LocalSha1 and Callback
// are not carried over; a further field that listings or reports must show has to be added here.
model::TransferTaskPtr SnapshotTask(const model::TransferTask& task) {
  auto copy = std::make_shared<model::TransferTask>();
  copy->TaskID = task.TaskID;
  copy->ParentTaskID = task.ParentTaskID;
  copy->LocalPath = task.LocalPath;
  copy->CloudDriveID = task.CloudDriveID;
  copy->CloudParentFileID = task.CloudParentFileID;
  copy->CloudFileName = task.CloudFileName;
  copy->CloudFileID = task.CloudFileID;
  copy->DomainID = task.DomainID;
  copy->UserID = task.UserID;
  copy->Offset = task.Offset;
  copy->Size = task.Size;
  copy->Action = task.Action;
  copy->Type = task.Type;
  copy->State = task.State;
  copy->Paused = task.Paused;
  copy->RetriedCount = task.RetriedCount;
  copy->FailReason = task.FailReason;
  copy->Error = task.Error;
  copy->CreateTime = task.CreateTime;
  copy->StartTime = task.StartTime;
  copy->EndTime = task.EndTime;
  copy->LastCompletedSize = task.LastCompletedSize;
  copy->TransferredSize.store(task.TransferredSize.load());
  return copy;
}

// May come before Start, which then starts the delivery thread. The first periodic report is due
// one full interval from now by the steady clock, so changes of the wall time do not move it.
SubscriptionId TaskProgressLoop::Subscribe(runtime::Duration interval, Subscriber f) {
  std::vector<HandlerPtr> ended;
  SubscriptionId id = 0;
  {
    std::lock_guard lk(s_->mu);
    id = nextId_++;
    auto h = std::make_shared<Handler>();
    h->f = std::move(f);
    h->interval = interval;
    h->next = runtime::AddSaturating(clock_->SteadyNow(), interval);
    subscribers_.emplace(id, h);
    if (started_ && !stopped_) StartDelivery(h);
    ended = TakeEnded();
  }
  for (auto& h : ended) h->thread.Join();
  return id;
}

// An unknown id is ignored. The subscriber may still be inside one last call when this returns, so
// whatever it captured must outlive that call.
void TaskProgressLoop::Unsubscribe(SubscriptionId id) {
  std::vector<HandlerPtr> ended;
  {
    std::lock_guard lk(s_->mu);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    // Its thread may be inside the subscriber (even this very call): it
    // ends on its own and is joined later.
    it->second->gone = true;
    retired_.push_back(it->second);
    subscribers_.erase(it);
    s_->deliverCv.notify_all();
    ended = TakeEnded();
  }
  for (auto& h : ended) h->thread.Join();
}

// Call with s_->mu held, and join the returned handlers after letting it go. Handlers whose thread
// is still running stay in retired_ for a later call or for Stop.
std::vector<TaskProgressLoop::HandlerPtr> TaskProgressLoop::TakeEnded() {
  std::vector<HandlerPtr> ended;
  std::erase_if(retired_, [&](const HandlerPtr& h) {
    if (!h->ended) return false;
    ended.push_back(h);
    return true;
  });
  return ended;
}

void TaskProgressLoop::StartDelivery(const HandlerPtr& h) {
  // The handler outlives its thread (joined before it is let go); a shared
  // pointer in the thread would keep the two alive in a cycle.
  Handler* raw = h.get();
  h->thread = runtime::Thread("progress-deliver", [this, raw] { Deliver(*raw); });
}

void TaskProgressLoop::Publish(const model::TransferTask& task) {
  switch (task.State) {
    case model::TaskState::kFail:
    case model::TaskState::kCompleted:
    case model::TaskState::kCanceled: {
      auto copy = SnapshotTask(task);
      std::lock_guard lk(s_->mu);
      finished_[task.TaskID] = std::move(copy);
      return;
    }
    case model::TaskState::kRetry: {
      std::lock_guard lk(s_->mu);
      retrySignal_ = true;  // signals before the loop wakes make one report
      s_->loopCv.notify_all();
      return;
    }
    default:
      return;
  }
}

void TaskProgressLoop::Start() {
  std::lock_guard lk(s_->mu);
  if (started_ || stopped_) return;
  started_ = true;
  for (auto& [id, h] : subscribers_) StartDelivery(h);
  loopThread_ = runtime::Thread("progress-loop", [this] { Loop(); });
  ScheduleTick();
}

void TaskProgressLoop::ScheduleTick() {
  // Under s_->mu.
  if (stopped_) return;
  // The timer may fire while the loop is being destroyed: it reaches only
  // the shared part, and only while that is alive.
  std::weak_ptr<Sync> weak = s_;
  // Fires once; the loop arms the next timer as it takes a tick. The callback locks s_->mu, which
  // is held here, so the clock must not run it inside this call.
  tickTimer_ = clock_->ScheduleAfter(kTick, [weak] {
    auto sync = weak.lock();
    if (!sync) return;
    std::lock_guard l(sync->mu);
    sync->tickDue = true;
    sync->loopCv.notify_all();
  });
}

// Not to be called from a subscriber, as it joins the delivery threads. A report not yet taken is
// dropped, and a second call returns at once, even while the first is still joining.
void TaskProgressLoop::Stop() {
  runtime::TimerId timer = 0;
  std::vector<HandlerPtr> handlers;
  {
    std::lock_guard lk(s_->mu);
    if (stopped_) return;
    stopped_ = true;
    timer = tickTimer_;
    tickTimer_ = 0;
    s_->loopCv.notify_all();
    s_->deliverCv.notify_all();
    // Taken out, so that no other call joins them too.
    handlers.swap(retired_);
    for (auto& [id, h] : subscribers_) handlers.push_back(std::move(h));
    subscribers_.clear();
  }
  if (timer != 0) clock_->Cancel(timer);
  if (loopThread_.Joinable()) loopThread_.Join();
  for (auto& h : handlers) {
    // A handler that was subscribed but never saw Start has no thread.
    if (h->thread.Joinable()) h->thread.Join();
  }
  // A timer that fired while we cancelled only sets a flag nobody reads.
  std::lock_guard sl(speedMu_);
  speed_.clear();
}

void TaskProgressLoop::Loop() {
  for (;;) {
    std::string_view mode;
    {
      std::unique_lock lk(s_->mu);
      s_->loopCv.wait(lk, [&] { return stopped_ || retrySignal_ || s_->tickDue; });
      if (stopped_) return;
      // The retry goes first. If a tick is due as well, tickDue stays set and the next pass makes
      // the periodic report.
      if (retrySignal_) {
        retrySignal_ = false;
        mode = kModeFinish;
      } else {
        s_->tickDue = false;
        ScheduleTick();
        mode = kModePeriod;
      }
    }
    ProcessTaskProgress(mode);
  }
}

void TaskProgressLoop::ProcessTaskProgress(std::string_view mode) {
  std::lock_guard sl(speedMu_);
  const runtime::SysTime now = clock_->Now();
  model::Progress report;
  std::set<std::string> seen;
  for (const auto& task : running_()) {
    auto& entry = speed_[task->TaskID];
    if (!entry) entry = std::make_shared<model::TaskProgress>();
    entry->Update(task, now);
    seen.insert(task->TaskID);
    // A copy, because the next Update changes the entry while delivery threads may still be
    // reading this report.
    report.Tasks.push_back(std::make_shared<model::TaskProgress>(*entry));
    report.TotalSpeed += entry->Speed;
  }
  std::map<std::string, model::TransferTaskPtr> finished;
  {
    std::lock_guard lk(s_->mu);
    finished.swap(finished_);
  }
  for (const auto& [id, task] : finished) {
    auto it = speed_.find(id);
    auto entry = it != speed_.end() ? it->second : std::make_shared<model::TaskProgress>();
    entry->Update(task, now);
    if (it != speed_.end()) speed_.erase(it);
    if (!seen.contains(id)) report.Tasks.push_back(std::make_shared<model::TaskProgress>(*entry));
  }

  const auto steadyNow = clock_->SteadyNow();
  std::lock_guard lk(s_->mu);
  ++reports_;
  bool any = false;
  for (auto& [sid, h] : subscribers_) {
    if (mode != kModeFinish && steadyNow < h->next) continue;
    // Counted from now, not from the old due time, so a late report is not followed by a burst. A
    // retry report moves it too: with an interval of 3 s, one sent at 2 s makes the next due at 5
    // s.
    h->next = runtime::AddSaturating(steadyNow, h->interval);
    h->pending = report;  // a newer report replaces one not yet taken
    any = true;
  }
  if (any) s_->deliverCv.notify_all();
}

void TaskProgressLoop::Deliver(Handler& h) {
  std::unique_lock lk(s_->mu);
  for (;;) {
    s_->deliverCv.wait(lk, [&] { return stopped_ || h.gone || h.pending; });
    if (stopped_ || h.gone) break;
    model::Progress report = std::move(*h.pending);
    h.pending.reset();
    h.busy = true;
    Subscriber f = h.f;
    // The subscriber runs without the lock, so it may itself call Subscribe, Unsubscribe or
    // Publish.
    lk.unlock();
    f(report);
    lk.lock();
    h.busy = false;
  }
  // Set under the lock as the last use of the handler here; from then on another thread may join
  // and free it.
  h.ended = true;
}

std::uint64_t TaskProgressLoop::ReportCount() const {
  std::lock_guard lk(s_->mu);
  return reports_;
}

// busy covers the time from taking a report to the subscriber's return, when pending is already
// empty. Unsubscribed handlers are not looked at.
bool TaskProgressLoop::DeliveryIdle() const {
  std::lock_guard lk(s_->mu);
  for (const auto& [id, h] : subscribers_) {
    if (h->pending || h->busy) return false;
  }
  return true;
}

}  // namespace sylvane::datatransfer::taskmanager
