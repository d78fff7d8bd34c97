/*
 * Turns scanned items into events and runs scan jobs whose end is found by counting tasks out.
 * StartJob registers a job, binds the root task to it and pushes it to the pool; workers pass each
 * task through Frame, whose body may queue sub-tasks that are announced first. The count-out that
 * reaches zero runs the deferred reports, then the completion callback, which builds the result
 * and drops the job from runningJobs_. Job state sits behind atomics and small mutexes, and none
 * of these is held while a handler or callback runs.
 */
#include "sylvane/domain/scanner/scanner.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "sylvane/common/log/error_field.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/metrics/syncenginemetrics/sync_engine_metrics.h"

namespace sylvane::scanner {

fsevent::EventPtr ConvertToEvent(const ScanFileInfo& info, fsevent::EventAction action, const runtime::Time& now) {
  auto evt = std::make_shared<fsevent::Event>();
  evt->ID = info.SeqID;
  evt->DriveID = info.DriveID;
  evt->FileID = info.FileID;
  evt->Name = info.Name;
  evt->ParentFileID = info.ParentFileID;
  evt->Path = info.Path;
  evt->RevisionID = info.RevisionID;
  evt->Size = info.Size;
  evt->Hash = info.Hash;
  evt->Crc64 = info.crc64;
  evt->Action = action;
  evt->EventType = fsevent::EventType::FullScanEvent;
  evt->Type = info.IsDir ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
  // Anything but Local takes the cloud branch, Combined included, and leaves LocalModifyTime and
  // ChangeNanos at their defaults.
  if (info.ScanType == ScanType::Local) {
    evt->EventSource = fsevent::EventSource::Local;
    evt->LocalModifyTime = info.ModifyTime;
    evt->ChangeNanos = info.ChangeNanos;
  } else {
    evt->EventSource = fsevent::EventSource::Cloud;
    evt->CloudModifyTime = info.ModifyTime;
  }
  // A delete without a file id still goes out as a plain event.
  if (evt->FileID.empty() && action != fsevent::EventAction::Delete) {
    return fsevent::NewRetryEvent(*evt, 3, 0, 30, 2, now);
  }
  return evt;
}

FsEventFactory::FsEventFactory(std::shared_ptr<runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : runtime::SystemClock()) {}

fsevent::EventPtr FsEventFactory::NewEvt(const ScanFileInfo& info, fsevent::EventAction action) const {
  // Only a retry event needs the time (and reading it costs a zone lookup).
  const bool needsNow = info.FileID.empty() && action != fsevent::EventAction::Delete;
  // The condition must match the retry test in ConvertToEvent: were it narrower, a retry event
  // would be timed from a default Time.
  return ConvertToEvent(info, action, needsNow ? runtime::Time::Now(*clock_) : runtime::Time());
}

// Test and mark are one step under the lock, so of two workers reaching the same folder by
// different links only one gets true.
bool VisitedDirs::Enter(std::uint64_t device, std::uint64_t inode) {
  std::lock_guard l(mu_);
  return seen_.emplace(device, inode).second;
}

void VisitedDirs::Leave(std::uint64_t device, std::uint64_t inode) {
  std::lock_guard l(mu_);
  seen_.erase({device, inode});
}

template <class E>
ScanJob<E>::ScanJob(std::string id, ScanDirInfo<E> info, runtime::Context ctx,
                    std::function<void(std::int64_t)> complete)
    : Id(std::move(id)), dirInfo(std::move(info)), ctx_(std::move(ctx)), completeCallback_(std::move(complete)) {}

// The count starts at 1 for the root task. If the root queues three children it rises to 4, and
// the four count-outs leave 3, 2, 1 and 0; only the last goes on to complete. Sub-tasks must
// therefore be added before their parent counts out. scanCnt_ is raised before the decrement, so
// the completing call sees all 4.
template <class E>
clienterror::Error ScanJob<E>::RemoveScan() {
  scanCnt_.fetch_add(1);
  const std::int64_t left = toScanCnt_.fetch_sub(1) - 1;
  if (left != 0) return {};
  std::vector<std::function<void()>> deferred;
  {
    std::lock_guard l(deferredMu_);
    // Swapped out so that the reports run without the mutex. Defer has to be called before the
    // last count-out, as a report added after the swap is not run.
    deferred.swap(deferred_);
  }
  // Run before completion, so failures recorded and events counted by these reports still enter
  // the job's result.
  for (auto& report : deferred) report();
  if (completeCallback_) completeCallback_(scanCnt_.load());
  return {};
}

template <class E>
void ScanJob<E>::Defer(std::function<void()> report) {
  std::lock_guard l(deferredMu_);
  deferred_.push_back(std::move(report));
}

template <class E>
void ScanJob<E>::NoteListed(const std::string& id) {
  std::lock_guard l(listedMu_);
  listed_.insert(id);
}

// A false is final only once every task has counted out, which is the case inside a deferred
// report.
template <class E>
bool ScanJob<E>::Listed(const std::string& id) const {
  std::lock_guard l(listedMu_);
  return listed_.contains(id);
}

template <class E>
void ScanJob<E>::RecordFailure(const clienterror::Error& err) {
  std::lock_guard l(errMu_);
  ++failedCnt_;
  // An empty error is replaced by ErrScanIncomplete, because Result takes an empty firstErr_ to
  // mean that nothing failed.
  if (!firstErr_) firstErr_ = err ? err : clienterror::New(ErrScanIncomplete, "");
}

LocalDirFd::~LocalDirFd() {
  if (fd_ >= 0) ::close(fd_);
}

// A recorded failure wins over a stop: the stop is reported only when no task failed. The lock
// keeps failedCnt_ and firstErr_ consistent with each other.
template <class E>
ScanJobResult ScanJob<E>::Result() const {
  ScanJobResult r;
  r.fileCnt = fileCnt_.load();
  std::lock_guard l(errMu_);
  r.failedCnt = failedCnt_;
  // Stopped or paused meanwhile: what the job did not reach is unseen,
  // whatever its own tasks reported.
  if (!firstErr_ && ctx_.IsDone()) {
    r.err =
        clienterror::Wrap(ErrScanIncomplete, clienterror::New(ErrScanStopped, ""), "ScanIncomplete", "ScanJobID", Id);
    return r;
  }
  if (firstErr_) {
    r.err = clienterror::Wrap(ErrScanIncomplete, firstErr_, "ScanIncomplete", "ScanJobID", Id, "FailedCnt", failedCnt_);
  }
  return r;
}

template <class E>
void ScanWorkerTask<E>::SetScanJobInfo(const std::shared_ptr<ScanJob<E>>& job) {
  scanJobID = job->Id;
  EventHandleFunc<E> own = job->dirInfo.evtHandleFunc;
  // The wrappers hold the job strongly, so it lives as long as a task that carries them. The job
  // itself keeps only the request's own handlers, so no ownership cycle arises.
  evtHandleFunc = [job, own](const runtime::Context& ctx, const E& evt) {
    job->AddScanFileCnt(1);
    if (own) own(ctx, evt);
  };
  ScanErrorCallback ownErr = job->dirInfo.scanErrorCallback;
  scanErrorCallback = [job, ownErr](const runtime::Context& ctx, const clienterror::Error& err) {
    job->RecordFailure(err);
    if (ownErr) ownErr(ctx, err);
  };
  visited = job->Visited();
  this->job = job;
}

template <class E>
std::shared_ptr<ScanWorkerTask<E>> ScanWorkerTask<E>::NewChild(std::string childTaskID, std::string childPath) const {
  auto t = std::make_shared<ScanWorkerTask<E>>();
  t->taskID = std::move(childTaskID);
  t->parentTaskID = taskID;
  t->scanJobID = scanJobID;
  // UTC: no zone lookup per item; the clock read directly, not through the
  // shared clock object whose reference count every worker would contend for.
  t->createTime =
      runtime::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  t->scanType = scanType;
  t->fullPath = std::move(childPath);
  t->driveID = driveID;
  t->shareID = shareID;
  t->maxScanLevel = maxScanLevel;
  // With the root at level 0 and maxScanLevel 2, children are at 1 and grandchildren at 2, where
  // IsReachMaxScanLevel turns true. Fields not copied here, such as revisionID, parentDir, preStat
  // and the flags, start at their defaults.
  t->curScanLevel = static_cast<std::uint16_t>(curScanLevel + 1);
  t->evtHandleFunc = evtHandleFunc;
  t->scanErrorCallback = scanErrorCallback;
  t->visited = visited;
  t->rootRealPath = rootRealPath;
  t->job = job;
  return t;
}

template <class E>
BaseScanner<E>::BaseScanner(const runtime::Context& ctx, std::shared_ptr<watcher::StatIdGenerator> idGenerator,
                            log::Logger logger)
    : idGenerator_(std::move(idGenerator)), logger_(std::move(logger)) {
  auto cc = runtime::WithCancel(ctx);
  ctx_ = cc.ctx;
  cancelFunc_ = cc.cancel;
}

template <class E>
BaseScanner<E>::~BaseScanner() {
  (void)Stop();
}

// Must run before the first StartJob, which pushes to the pool without testing for it.
template <class E>
void BaseScanner<E>::InitPool(workerpool::WorkerFactory factory, std::int32_t workerCount) {
  workerPool_ = workerpool::NewWorkerPool(ctx_, std::move(factory), workerCount);
}

// Reaches only jobs started afterwards, since StartJob copies the handler into the request.
template <class E>
void BaseScanner<E>::SetDefaultEvtHandleFunc(EventHandleFunc<E> f) {
  std::lock_guard l(jobsMu_);
  defaultEvtHandleFunc_ = std::move(f);
}

template <class E>
void BaseScanner<E>::AddScan(const std::string& jobID) {
  std::shared_ptr<ScanJob<E>> job;
  {
    std::lock_guard l(jobsMu_);
    auto it = runningJobs_.find(jobID);
    if (it != runningJobs_.end()) job = it->second;
  }
  if (!job) {
    logger_.Warnf("InvalidScanJobID", log::String("ScanJobID", jobID));
    return;
  }
  job->AddToScan();
}

template <class E>
clienterror::Error BaseScanner<E>::RemoveScan(const std::string& jobID) {
  std::shared_ptr<ScanJob<E>> job;
  {
    std::lock_guard l(jobsMu_);
    auto it = runningJobs_.find(jobID);
    if (it != runningJobs_.end()) job = it->second;
  }
  if (!job) {
    logger_.Warnf("InvalidScanJobID", log::String("ScanJobID", jobID));
    return ErrInvalidScanJobID;
  }
  // Called with jobsMu_ released: the last count-out leads into CompleteScanJob, which takes the
  // same mutex and would deadlock.
  return job->RemoveScan();
}

template <class E>
void BaseScanner<E>::AddScan(const ScanWorkerTask<E>& task) {
  if (task.job) {
    task.job->AddToScan();
  } else {
    AddScan(task.scanJobID);
  }
}

template <class E>
clienterror::Error BaseScanner<E>::RemoveScan(const ScanWorkerTask<E>& task) {
  if (task.job) return task.job->RemoveScan();
  return RemoveScan(task.scanJobID);
}

template <class E>
void BaseScanner<E>::CompleteScanJob(const std::string& jobID) {
  std::shared_ptr<ScanJob<E>> job;
  {
    std::lock_guard l(jobsMu_);
    auto it = runningJobs_.find(jobID);
    if (it != runningJobs_.end()) job = it->second;
  }
  if (!job) {
    logger_.Warnf("InvalidScanJobID", log::String("ScanJobID", jobID));
    return;
  }
  // Runs unlocked, so the callback may call back into the scanner; the job still counts as running
  // meanwhile. The local pointer keeps the job alive past the erase below.
  if (job->dirInfo.completeCallback) job->dirInfo.completeCallback(ctx_, job->Result());
  std::lock_guard l(jobsMu_);
  runningJobs_.erase(jobID);
}

// The context is cancelled first, so tasks still running can notice it while the pool is being
// stopped. The destructor calls this again after an explicit Stop, so both steps must bear
// repeating.
template <class E>
clienterror::Error BaseScanner<E>::Stop() {
  if (cancelFunc_) cancelFunc_();
  if (workerPool_) workerPool_->Stop();
  return {};
}

template <class E>
std::shared_ptr<ScanJob<E>> BaseScanner<E>::StartJob(ScanDirInfo<E>& dirInfo, const ScanWorkerTaskPtr<E>& rootTask,
                                                     std::function<void(const ScanJob<E>&)> onComplete) {
  {
    std::lock_guard l(jobsMu_);
    // Has to precede the creation of the job, which keeps a const copy of the request. The
    // caller's dirInfo is changed too.
    if (!dirInfo.evtHandleFunc) dirInfo.evtHandleFunc = defaultEvtHandleFunc_;
  }
  const std::string id = std::to_string(NextID());
  auto job = std::make_shared<ScanJob<E>>(id, dirInfo, ctx_, nullptr);
  // The job owns the completion callback, so a strong pointer captured there would keep the job
  // alive forever.
  std::weak_ptr<ScanJob<E>> weakJob = job;
  job->SetCompleteCallback([this, id, weakJob, onComplete = std::move(onComplete)](std::int64_t) {
    if (auto j = weakJob.lock(); j && onComplete) onComplete(*j);
    CompleteScanJob(id);
  });
  {
    std::lock_guard l(jobsMu_);
    // Registered before the push: a worker could otherwise finish the root task first, and
    // CompleteScanJob would not find the job or call the request's callback.
    runningJobs_[id] = job;
  }
  rootTask->SetScanJobInfo(job);
  rootTask->maxScanLevel = dirInfo.maxScanLevel;
  // No AddScan for the root task, as the job's initial count of 1 already stands for it.
  workerPool_->Push(rootTask);
  return job;
}

template <class E>
std::size_t BaseScanner<E>::RunningJobCount() const {
  std::lock_guard l(jobsMu_);
  return runningJobs_.size();
}

template <class E>
BaseScanWorker<E>::BaseScanWorker(const runtime::Context& ctx, workerpool::WorkerType type, AtomicCounter atomicID,
                                  log::Logger logger, std::string scanTypeText)
    : workerpool::BaseWorker(ctx, nullptr, type),
      atomicID_(std::move(atomicID)),
      logger_(std::move(logger)),
      scanTypeText_(std::move(scanTypeText)) {
  SetProcess([this](const workerpool::TaskPtr& t) { Frame(t); });
}

// The order matters. With only the parent counted, the count is 1; a sub-task pushed unannounced
// could finish at once, bring it to 0 and complete the job while the parent is still running.
template <class E>
void BaseScanWorker<E>::QueueSubTask(const ScanWorkerTaskPtr<E>& task) {
  if (addTaskCallback_) addTaskCallback_(task);
  PushTask(task);
}

// Every entry is announced before the first one can start.
template <class E>
void BaseScanWorker<E>::QueueSubTasks(const std::vector<ScanWorkerTaskPtr<E>>& tasks) {
  std::vector<workerpool::TaskPtr> batch;
  batch.reserve(tasks.size());
  for (const auto& t : tasks) {
    if (addTaskCallback_) addTaskCallback_(t);
    batch.push_back(t);
  }
  PushTasks(std::move(batch));
}

// The task's error callback, once bound to a job, records the failure there, so the job goes on
// but its result carries an error.
template <class E>
void BaseScanWorker<E>::ReportPanic(const ScanWorkerTask<E>& task, const char* what) {
  logger_.Errorf("ProcessPanic", log::String("Error", what), log::StackSkip("StackTrace", 2),
                 log::String("ScanType", scanTypeText_));
  if (task.scanErrorCallback) task.scanErrorCallback(Ctx(), clienterror::New(ErrScanPanic, ""));
}

// Exceptions are caught so that a failed task still reaches completeTaskCallback_; a task that
// never counted out would keep its job from completing. The body must have queued its sub-tasks by
// the time it returns, since the count-out follows directly.
template <class E>
void BaseScanWorker<E>::Frame(const workerpool::TaskPtr& t) {
  auto task = std::dynamic_pointer_cast<ScanWorkerTask<E>>(t);
  if (!task) {
    logger_.Errorf("InvalidScanTask", log::String("TaskID", t ? t->GetTaskID() : ""));
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  try {
    if (body_) body_(task);
  } catch (const std::exception& e) {
    ReportPanic(*task, e.what());
  } catch (...) {
    ReportPanic(*task, "unknown exception");
  }
  if (completeTaskCallback_) completeTaskCallback_(task);
  // The time measured includes completeTaskCallback_, and so any job completion that runs inside
  // it.
  syncenginemetrics::SingleLevelScanMetrics(Ctx(), scanTypeText_, 0, std::chrono::steady_clock::now() - started);
}

// The template bodies live in this source file, so a further event type needs its own lines here
// or its users fail to link.
template class ScanJob<fsevent::EventPtr>;
template class ScanJob<fsevent::CombineScanEventPtr>;
template class ScanWorkerTask<fsevent::EventPtr>;
template class ScanWorkerTask<fsevent::CombineScanEventPtr>;
template class BaseScanner<fsevent::EventPtr>;
template class BaseScanner<fsevent::CombineScanEventPtr>;
template class BaseScanWorker<fsevent::EventPtr>;
template class BaseScanWorker<fsevent::CombineScanEventPtr>;

}  // namespace sylvane::scanner
