#pragma once

// The machinery of the full scanners: request, job (counts its tasks out,
// completes once), task, item record and its event, scanner base over a
// worker pool, worker frame. Generic over fsevent::EventPtr (local scan) and
// fsevent::CombineScanEventPtr (combined scan), both instantiated in
// scanner.cpp. Everything is thread-safe; handlers run on worker threads.
//
// A job's completion carries a ScanJobResult: the events handed out and,
// when a folder could not be read or a task failed, an error
// (ErrScanIncomplete over the first failure). Such a scan is not complete.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/watcher/local/stat_id_generator.h"
#include "sylvane/common/workerpool/worker_pool.h"

namespace sylvane::scanner {

// A task failed unexpectedly (the code of the error its scan reports).
inline const clienterror::Code ErrScanPanic{"ScanPanic"};
inline const clienterror::Code ErrInvalidScanJobID{"InvalidScanJobID"};
// The job ended but some part of the tree was not read.
SYLVANE_ERROR_CODE(ErrScanIncomplete);

enum class ScanType : std::int32_t { Local = 0, Cloud = 1, Combined = 2 };

// One item as read from either side.
struct ScanFileInfo {
  std::string Name;
  std::string Path;  // local path, where the item is or would be
  std::string DriveID;
  std::string FileID;  // cloud file id, or the local inode in decimal
  std::string ParentFileID;
  std::string RevisionID;
  bool IsDir = false;
  std::int64_t Size = 0;
  runtime::Time ModifyTime;
  std::int64_t ChangeNanos = 0;  // a local item's inode change time; 0 unknown
  ::sylvane::scanner::ScanType ScanType = ::sylvane::scanner::ScanType::Local;
  idgenerator::SequenceID SeqID;
  std::string crc64;
  std::string Hash;
};

template <class E>
using EventHandleFunc = std::function<void(const runtime::Context&, const E&)>;
using ScanErrorCallback = std::function<void(const runtime::Context&, const clienterror::Error&)>;

struct ScanJobResult {
  std::int64_t fileCnt = 0;    // events handed to the request's handler
  std::int64_t failedCnt = 0;  // failures reported during the job
  clienterror::Error err;      // ErrScanIncomplete over the first failure; empty when whole
};
using ScanJobCompleteCallback = std::function<void(const runtime::Context&, const ScanJobResult&)>;

template <class E>
class EventFactory {
 public:
  virtual ~EventFactory() = default;
  virtual E NewEvt(const ScanFileInfo& info, fsevent::EventAction action) const = 0;
};

// A full-scan event of the record; a present item without a file id becomes
// a retry event (3 tries, 30 s, factor 2) due `now` + 30 s.
fsevent::EventPtr ConvertToEvent(const ScanFileInfo& info, fsevent::EventAction action, const runtime::Time& now);

class FsEventFactory final : public EventFactory<fsevent::EventPtr> {
 public:
  explicit FsEventFactory(std::shared_ptr<runtime::Clock> clock = nullptr);
  fsevent::EventPtr NewEvt(const ScanFileInfo& info, fsevent::EventAction action) const override;

 private:
  std::shared_ptr<runtime::Clock> clock_;
};

// The scan request.
template <class E>
struct ScanDirInfo {
  std::string rootPath;  // empty: no local side
  std::string rootFileID;
  std::string driveID;
  std::string shareID;
  std::string revisionID;
  std::uint16_t maxScanLevel = 0;  // 0: no limit
  ScanJobCompleteCallback completeCallback;
  EventHandleFunc<E> evtHandleFunc;
  ScanErrorCallback scanErrorCallback;

  ScanDirInfo& SetEventHandleFunc(EventHandleFunc<E> f) {
    evtHandleFunc = std::move(f);
    return *this;
  }
  ScanDirInfo& SetScanErrorCallback(ScanErrorCallback f) {
    scanErrorCallback = std::move(f);
    return *this;
  }
  ScanDirInfo& SetScanCompleteCallback(ScanJobCompleteCallback f) {
    completeCallback = std::move(f);
    return *this;
  }
  ScanDirInfo& SetScanLevel(std::uint16_t level) {
    maxScanLevel = level;
    return *this;
  }
};

// Folders (device, inode) a job has entered; a folder met again (a cycle
// of symbolic links) is not entered twice.
class VisitedDirs {
 public:
  // True the first time the folder is met.
  bool Enter(std::uint64_t device, std::uint64_t inode);
  // A folder entered that moved on before its listing: met again at its
  // new place, it is entered there.
  void Leave(std::uint64_t device, std::uint64_t inode);

 private:
  std::mutex mu_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen_;
};

// An open local folder, shared by the tasks of its entries when their
// paths are too long to be resolved by name: they stat and open relative
// to it. Closed with its last holder.
class LocalDirFd {
 public:
  explicit LocalDirFd(int fd) : fd_(fd) {}
  ~LocalDirFd();
  LocalDirFd(const LocalDirFd&) = delete;
  LocalDirFd& operator=(const LocalDirFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Folders from this path length on are opened through the parent's
// descriptor.
inline constexpr std::size_t kLongLocalPath = 2048;

// The job's context has ended (the scanner stopped or paused) before the
// job was whole.
SYLVANE_ERROR_CODE(ErrScanStopped);

// One call of ScanAsync.
template <class E>
class ScanJob {
 public:
  ScanJob(std::string id, ScanDirInfo<E> dirInfo, runtime::Context ctx, std::function<void(std::int64_t)> complete);

  const std::string Id;
  const ScanDirInfo<E> dirInfo;

  void AddToScan() { toScanCnt_.fetch_add(1); }
  void AddScanFileCnt(std::int64_t n) { fileCnt_.fetch_add(n); }
  // Counts one task out; the call that brings the count to 0 completes.
  clienterror::Error RemoveScan();
  void SetCompleteCallback(std::function<void(std::int64_t)> cb) { completeCallback_ = std::move(cb); }
  // Notes a failure of one folder or task.
  void RecordFailure(const clienterror::Error& err);
  // Holds a report until every task of the job has counted out: a scan's
  // deletes go after everything it found, so a known item at a new place
  // is taken for the move it is before its old place reads as deleted.
  void Defer(std::function<void()> report);
  // A cloud id the job listed somewhere: a record of it that a listing
  // does not show lives on elsewhere (a move that no report brought, one
  // the engine could not apply yet, or a folder read against records that
  // are another folder's now).
  void NoteListed(const std::string& id);
  bool Listed(const std::string& id) const;
  ScanJobResult Result() const;

  std::int64_t ScanCnt() const { return scanCnt_.load(); }
  const runtime::Context& Ctx() const { return ctx_; }
  const std::shared_ptr<VisitedDirs>& Visited() const { return visited_; }

 private:
  std::atomic<std::int64_t> toScanCnt_{1};
  std::atomic<std::int64_t> scanCnt_{0};
  std::atomic<std::int64_t> fileCnt_{0};
  runtime::Context ctx_;
  std::function<void(std::int64_t)> completeCallback_;
  std::mutex deferredMu_;
  std::vector<std::function<void()>> deferred_;
  mutable std::mutex listedMu_;
  std::unordered_set<std::string> listed_;
  mutable std::mutex errMu_;
  std::int64_t failedCnt_ = 0;
  clienterror::Error firstErr_;
  std::shared_ptr<VisitedDirs> visited_ = std::make_shared<VisitedDirs>();
};

// A callable shared by every task of a job (one copy per job, not per task:
// a large folder queues a task per entry). Called like the function it holds.
template <class F>
class SharedFunc {
 public:
  SharedFunc() = default;
  SharedFunc(F f) : f_(f ? std::make_shared<const F>(std::move(f)) : nullptr) {}  // NOLINT: implicit by design
  // clang-format off
  template <class G>
    requires(std::is_constructible_v<F, G> && !std::is_same_v<std::decay_t<G>, SharedFunc> &&
             !std::is_same_v<std::decay_t<G>, F>)
  SharedFunc(G g) : SharedFunc(F(std::move(g))) {}  // NOLINT: implicit by design
  // clang-format on
  explicit operator bool() const { return f_ != nullptr; }
  template <class... A>
  decltype(auto) operator()(A&&... a) const {
    return (*f_)(std::forward<A>(a)...);
  }

 private:
  std::shared_ptr<const F> f_;
};

// One unit of work on the pool.
template <class E>
class ScanWorkerTask final : public workerpool::Task {
 public:
  std::string GetTaskID() const override { return taskID; }
  void SetTaskID(std::string id) { taskID = std::move(id); }
  void SetScanJobID(std::string id) { scanJobID = std::move(id); }
  void SetEventHandleFunc(EventHandleFunc<E> f) { evtHandleFunc = std::move(f); }
  void SetScanErrorCallback(ScanErrorCallback f) { scanErrorCallback = std::move(f); }
  bool IsReachMaxScanLevel() const { return maxScanLevel != 0 && curScanLevel >= maxScanLevel; }
  // Job id, and handler wrappers that count events and note failures in
  // the job before calling the request's own.
  void SetScanJobInfo(const std::shared_ptr<ScanJob<E>>& job);
  // A sub-task: the parent's job, wrappers, drive, share and level limit,
  // one level deeper; the id, path and file id are the caller's.
  std::shared_ptr<ScanWorkerTask> NewChild(std::string childTaskID, std::string childPath) const;

  std::string taskID;
  std::string parentTaskID;
  std::string scanJobID;
  runtime::Time createTime;
  ScanType scanType = ScanType::Local;
  std::string fullPath;
  std::string driveID;
  std::string shareID;
  std::string fileID;
  std::string revisionID;
  std::uint16_t maxScanLevel = 0;
  std::uint16_t curScanLevel = 0;
  SharedFunc<EventHandleFunc<E>> evtHandleFunc;
  SharedFunc<ScanErrorCallback> scanErrorCallback;
  std::shared_ptr<VisitedDirs> visited;
  // The sync root with its links resolved; a link leading elsewhere is not
  // followed. Empty: no link is followed.
  std::shared_ptr<const std::string> rootRealPath;
  // Set for a long path only: the parent folder, and the item's name in it.
  std::shared_ptr<const LocalDirFd> parentDir;
  std::string name;
  // The item's stat and id, when the parent read them with its listing.
  std::optional<watcher::StatAndSeqID> preStat;
  // The inode of the local folder this task lists, once opened: given to
  // the items listed in it as their parent's id.
  std::string localFolderID;
  // The task's job (its id is scanJobID).
  std::shared_ptr<ScanJob<E>> job;
  // Reports only the local items no record holds (walking the folders
  // below all the same): a folder listed again at the place the engine
  // moved it to, whose recorded items their records and moves cover.
  bool unrecordedOnly = false;
  // The parent's listing held this folder on disk: gone from its path by
  // its own listing, it left while the scan ran.
  bool listedLocally = false;
  // Combined scan: the local folder was listed by its parent and gone by
  // its stat. It went while the scan ran, under the watcher's eyes, whose
  // reports tell where; nothing local is read or derived below it (above
  // all no delete).
  bool localGoneSinceListed = false;
};
template <class E>
using ScanWorkerTaskPtr = std::shared_ptr<ScanWorkerTask<E>>;

template <class E>
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual clienterror::Error ScanAsync(ScanDirInfo<E> dirInfo) = 0;
  virtual void SetDefaultEvtHandleFunc(EventHandleFunc<E> f) = 0;
  virtual clienterror::Error Stop() = 0;
};

using AtomicCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The shared half of a scanner. Owned by the concrete scanner; the pool's
// workers call back into it, which is why Stop (and the destructor) join
// them before the scanner goes.
template <class E>
class BaseScanner {
 public:
  BaseScanner(const runtime::Context& ctx, std::shared_ptr<watcher::StatIdGenerator> idGenerator, log::Logger logger);
  ~BaseScanner();
  // Made after construction: the factory usually captures the scanner.
  void InitPool(workerpool::WorkerFactory factory, std::int32_t workerCount);

  void SetDefaultEvtHandleFunc(EventHandleFunc<E> f);
  void AddScan(const std::string& jobID);
  clienterror::Error RemoveScan(const std::string& jobID);
  // The same for a task: straight to its job when it holds one, without
  // the look-up under the scanner's lock that every task would contend for.
  void AddScan(const ScanWorkerTask<E>& task);
  clienterror::Error RemoveScan(const ScanWorkerTask<E>& task);
  void CompleteScanJob(const std::string& jobID);
  // Cancels the scanner's context and stops the pool; jobs in progress
  // never complete. Always no error.
  clienterror::Error Stop();

  // The shared start of ScanAsync: default handler, a new job under the
  // next counter value, the root task bound to it and pushed. `onComplete`
  // runs (with the job) when its last task is counted out, before
  // CompleteScanJob.
  std::shared_ptr<ScanJob<E>> StartJob(ScanDirInfo<E>& dirInfo, const ScanWorkerTaskPtr<E>& rootTask,
                                       std::function<void(const ScanJob<E>&)> onComplete);

  std::uint64_t NextID() { return atomicID_->fetch_add(1) + 1; }
  const AtomicCounter& Counter() const { return atomicID_; }
  const runtime::Context& Ctx() const { return ctx_; }
  const std::shared_ptr<watcher::StatIdGenerator>& IdGenerator() const { return idGenerator_; }
  const log::Logger& Logger() const { return logger_; }
  workerpool::WorkerPool& Pool() { return *workerPool_; }
  std::size_t RunningJobCount() const;

 private:
  runtime::Context ctx_;
  runtime::CancelFunc cancelFunc_;
  std::shared_ptr<watcher::StatIdGenerator> idGenerator_;
  log::Logger logger_;
  AtomicCounter atomicID_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  mutable std::mutex jobsMu_;
  std::unordered_map<std::string, std::shared_ptr<ScanJob<E>>> runningJobs_;
  EventHandleFunc<E> defaultEvtHandleFunc_;
  std::shared_ptr<workerpool::WorkerPool> workerPool_;
};

// The shared half of a scan worker: the worker frame around every task.
template <class E>
class BaseScanWorker : public workerpool::BaseWorker {
 public:
  using TaskCallback = std::function<void(const ScanWorkerTaskPtr<E>&)>;
  // The scanner's body for one task.
  using Body = std::function<void(const ScanWorkerTaskPtr<E>&)>;

  BaseScanWorker(const runtime::Context& ctx, workerpool::WorkerType type, AtomicCounter atomicID, log::Logger logger,
                 std::string scanTypeText);

  void SetAddTaskCallback(TaskCallback cb) { addTaskCallback_ = std::move(cb); }
  void SetCompleteTaskCallback(TaskCallback cb) { completeTaskCallback_ = std::move(cb); }
  void SetBody(Body body) { body_ = std::move(body); }

  // Announces a sub-task to its job, then queues it.
  void QueueSubTask(const ScanWorkerTaskPtr<E>& task);
  // The same for a folder's entries in order, queued together.
  void QueueSubTasks(const std::vector<ScanWorkerTaskPtr<E>>& tasks);
  std::uint64_t NextID() { return atomicID_->fetch_add(1) + 1; }
  const runtime::Context& Ctx() const { return WorkerContext(); }
  // A failure thrown while the task handled one item (its own or one of
  // its folder's): logged and noted in the task's job as a panic.
  void ReportPanic(const ScanWorkerTask<E>& task, const char* what);

 private:
  void Frame(const workerpool::TaskPtr& task);

  TaskCallback addTaskCallback_;
  TaskCallback completeTaskCallback_;
  Body body_;
  AtomicCounter atomicID_;
  log::Logger logger_;
  std::string scanTypeText_;
};

}  // namespace sylvane::scanner
