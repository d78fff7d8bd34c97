/*
 * Wires two direction managers to the policies, connection pool, uploaders and downloader they
 * need, then forwards calls to one or both of them. New works in a fixed order: check the options,
 * build the policies, build the managers with factories for their workers, and last the transfer
 * code, which needs the managers' callbacks. The factories and the manager share one Machinery, so
 * a setting changed here through a policy reaches the workers that hold the same policy.
 * Forwarding picks its target through Exact, which can refuse a direction, or Either, which
 * cannot.
 */
#include "sylvane/common/datatransfer/taskmanager/task_manager.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "sylvane/common/datatransfer/policy/policy.h"
#include "sylvane/common/datatransfer/singlefiletransfer/connpool/http_conn.h"
#include "sylvane/common/datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/download/downloader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/uploader_factory.h"
#include "sylvane/common/datatransfer/taskmanager/direction/direction_manager.h"
#include "sylvane/common/datatransfer/taskmanager/worker/file_worker.h"
#include "sylvane/common/datatransfer/taskmanager/worker/scan_worker.h"
#include "sylvane/common/vesk/facade.h"

namespace sylvane::datatransfer::taskmanager {

namespace {

// Callers pass the direction as a plain int, so it can hold a value that is neither of these two;
// Exact and Either differ in how they treat that case.
constexpr int kUpload = static_cast<int>(model::TransferAction::kUpload);
constexpr int kDownload = static_cast<int>(model::TransferAction::kDownload);

// An id that names a folder: one plain path element.
bool PlainName(const std::string& s) {
  // A slash would add path levels, or make the element absolute, in which case joining it drops
  // everything before it. A zero byte would cut the path short at the system call.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

// Used only when the caller brings no connection object; one that is passed in keeps its own
// settings.
connpool::ConnConfig StandardConnConfig() {
  using namespace std::chrono_literals;
  connpool::ConnConfig c;
  c.ConnectTimeout = 30s;
  c.HeaderTimeout = 60s;
  c.IdleConnTimeout = 50s;
  // A peer silent this long has stopped; the part is retried.
  c.LowSpeedLimit = 1;
  c.LowSpeedTime = 60s;
  c.MaxIdleConns = 100;
  c.MaxIdleConnsPerHost = 100;
  // One connection object serves uploads and downloads alike, so its limits cover both directions
  // together.
  c.MaxConnsPerHost = 200;
  c.TCPReceiveBufferSize = 256 * 1024;
  c.TCPSendBufferSize = 256 * 1024;
  return c;
}

}  // namespace

// The transfer code of both directions; built once the managers' callbacks
// exist, before any worker starts.
struct TaskManager::Machinery {
  // The two policies are shared with the direction managers and the workers, and the setters below
  // change these same objects.
  std::shared_ptr<policy::FileUploadPolicy> uploadPolicy;
  std::shared_ptr<policy::FileDownloadPolicy> downloadPolicy;
  // Null until the end of New. Upload workers reach it through the Machinery for each task and get
  // a reference back, so the Machinery has to stay alive while an upload runs.
  std::unique_ptr<upload::UploaderFactory> uploaders;
  std::shared_ptr<download::FileParallelDownloader> downloader;
};

// Returns either a complete manager or an error. On a late failure the half-built object is
// destroyed on the way out, which also takes down an upload manager that already exists.
clienterror::Result<std::unique_ptr<TaskManager>> TaskManager::New(TaskManagerOption opts) {
  if (!PlainName(opts.DomainID) || !PlainName(opts.UserID)) {
    return std::unexpected(clienterror::New(ErrInvalidTaskManagerOption, "domain and user ids must be plain names"));
  }
  // Checked once here because later code, such as SetUseVpc, calls through the pointer without
  // testing it.
  if (!opts.Vesk) return std::unexpected(clienterror::New(ErrInvalidTaskManagerOption, "no drive facade"));
  if (!opts.Conn) {
    auto conn = connpool::HttpConn::New(StandardConnConfig(), opts.Clock);
    if (!conn) return std::unexpected(conn.error());
    opts.Conn = *conn;
  }
  std::unique_ptr<TaskManager> tm(new TaskManager());
  // From here on read the options through o, which refers to the stored copy; opts has been moved
  // from.
  tm->opts_ = std::move(opts);
  const auto& o = tm->opts_;
  auto m = std::make_shared<Machinery>();
  tm->machinery_ = m;
  // Each direction gets a base policy of its own, so the speed limit of one leaves the other
  // alone.
  auto upBase = std::make_shared<policy::BasePolicy>(o.Clock);
  auto downBase = std::make_shared<policy::BasePolicy>(o.Clock);
  // A negative limit, such as the default -1, is not passed on and the policy keeps its initial
  // state. Zero is passed on.
  if (o.UploadMaxSpeed >= 0) upBase->SetMaxSpeed(o.UploadMaxSpeed);
  if (o.DownloadMaxSpeed >= 0) downBase->SetMaxSpeed(o.DownloadMaxSpeed);
  m->uploadPolicy = std::make_shared<policy::FileUploadPolicy>(upBase, policy::NewVeskUploadPartSource(o.Vesk),
                                                               o.SmallFileSize, o.MiddleFileSize);
  m->uploadPolicy->SetRapidUploadProof(o.RapidProofEnable);
  m->downloadPolicy = std::make_shared<policy::FileDownloadPolicy>(downBase, o.SmallFileSize);

  // Both directions get this same folder: DbDir "/data" with ids "d" and "u" gives "/data/d/u".
  const std::string userDir = (std::filesystem::path(o.DbDir) / o.DomainID / o.UserID).string();
  // This lambda may capture by reference because it runs only inside New. The worker factories it
  // builds are kept by the direction manager, so they capture by value.
  auto direction = [&](model::TransferAction action, std::int32_t workers) {
    DirectionOptions d;
    d.Base.Ctx = o.Ctx;
    d.Base.DomainID = o.DomainID;
    d.Base.UserID = o.UserID;
    d.Base.HistoryEnable = o.HistoryEnable;
    d.Base.UseMemoryDao = o.UseMemoryDao;
    d.Base.Logger = o.Logger;
    d.Base.Clock = o.Clock;
    d.TransferDir = userDir;
    d.Action = action;
    d.FileWorkers = workers;
    d.UploadPolicy = m->uploadPolicy;
    d.DownloadPolicy = m->downloadPolicy;
    // The machinery is shared, not the manager: workers never outlive it.
    d.NewFileWorker = [m](const runtime::Context& poolCtx, worker::HandOffQueuePtr queue,
                          DirectionTaskManager& dm) -> worker::WorkerPtr {
      FileWorkerDeps deps;
      // A plain pointer into the direction manager's store, so a worker must be gone before its
      // direction manager is.
      deps.TaskDao = &dm.Base().TaskDao();
      // May be null; the file workers then skip the history line and still delete the finished
      // row.
      deps.HistoryDao = dm.Base().HistoryDao();
      deps.Logger = dm.Base().Options().Logger;
      if (dm.Action() == model::TransferAction::kDownload) {
        // The downloader pointer is copied when the worker is made, so a worker made before New
        // has filled it in would keep a null one. The upload branch instead looks up its factory
        // for each task.
        return NewFileDownloadWorker(poolCtx, std::move(queue), deps, m->downloadPolicy, m->downloader);
      }
      return NewFileUploadWorker(
          poolCtx, std::move(queue), deps, m->uploadPolicy,
          [m](const runtime::Context& ctx, const model::TransferTask& t) -> upload::FileUploader& {
            return m->uploaders->GetUploader(ctx, t);
          });
    };
    // The LinkedFolders object is made once per direction, when this lambda is created, so all
    // upload scan workers share a single one. The download branch does not use it.
    d.NewScanWorker = [m, vesk = o.Vesk, links = std::make_shared<LinkedFolders>()](
                          const runtime::Context& poolCtx, worker::HandOffQueuePtr queue,
                          std::function<void(const worker::TaskPtr&)> push,
                          DirectionTaskManager& dm) -> worker::WorkerPtr {
      if (dm.Action() == model::TransferAction::kDownload) {
        DownloadScanDeps deps;
        deps.Vesk = vesk;
        deps.TaskDao = &dm.Base().TaskDao();
        deps.ScanDao = dm.DownloadScanDao();
        deps.Policy = m->downloadPolicy;
        deps.Logger = dm.Base().Options().Logger;
        return NewDownloadScanWorker(poolCtx, std::move(queue), std::move(deps), std::move(push));
      }
      UploadScanDeps deps;
      deps.Vesk = vesk;
      deps.TaskDao = &dm.Base().TaskDao();
      deps.ScanDao = dm.UploadScanDao();
      deps.Policy = m->uploadPolicy;
      deps.Logger = dm.Base().Options().Logger;
      deps.Links = links;
      return NewUploadScanWorker(poolCtx, std::move(queue), std::move(deps), std::move(push));
    };
    return DirectionTaskManager::New(std::move(d));
  };
  auto up = direction(model::TransferAction::kUpload, o.UploadWorkers);
  if (!up) return std::unexpected(up.error());
  tm->utm_ = std::move(*up);
  // If this fails, the upload manager already sits in tm and is shut down by the destructor, which
  // copes with the download manager still being null.
  auto down = direction(model::TransferAction::kDownload, o.DownloadWorkers);
  if (!down) return std::unexpected(down.error());
  tm->dtm_ = std::move(*down);

  auto pool = std::make_shared<memorypool::MemoryPool>(0, 0, 0, o.Clock);
  // Has to follow the creation of utm_, whose callback carries the uploaders' reports to the
  // upload manager. The factories above can already refer to m because they read its members only
  // when called.
  m->uploaders = std::make_unique<upload::UploaderFactory>(pool, o.Conn, o.Vesk, tm->utm_->GetCallback(), o.Logger);
  m->downloader = std::make_shared<download::FileParallelDownloader>(o.Vesk, o.Conn, o.Logger, tm->dtm_->GetCallback(),
                                                                     o.DisableAlreadyDownloadCheck);
  // Nothing has been started yet, so the caller can register callbacks before calling
  // StartProcessTask.
  return tm;
}

// Defined here because the header only declares Machinery and DirectionTaskManager, and destroying
// them needs the full types.
TaskManager::~TaskManager() {
  // The managers stop their workers before the machinery they use goes.
  utm_.reset();
  dtm_.reset();
}

// For operations that change tasks: direction 0 gives null here, while Either would answer with
// the download manager.
DirectionTaskManager* TaskManager::Exact(int direction) {
  if (direction == kUpload) return utm_.get();
  if (direction == kDownload) return dtm_.get();
  return nullptr;
}

// Returns a reference, so callers need no null check, but both managers must exist, which holds
// once New has succeeded.
DirectionTaskManager& TaskManager::Either(int direction) { return direction == kUpload ? *utm_ : *dtm_; }

clienterror::Error TaskManager::CreateUploadTransferTask(const runtime::Context& ctx,
                                                         const model::TransferTaskPtr& task) {
  return utm_->CreateTransferTask(ctx, task);
}

clienterror::Error TaskManager::CreateDownloadTransferTask(const runtime::Context& ctx,
                                                           const model::TransferTaskPtr& task) {
  return dtm_->CreateTransferTask(ctx, task);
}

clienterror::Error TaskManager::ReplaceUploadTransferTask(const runtime::Context& ctx,
                                                          const model::TransferTaskPtr& task) {
  return utm_->ReplaceTransferTask(ctx, task);
}

clienterror::Error TaskManager::CreateUploadTransferTask(const runtime::Context& ctx,
                                                         const std::shared_ptr<model::UploadScanTask>& folder) {
  // A null folder goes on as a null item rather than as an item wrapping null, so CreateScanTask
  // sees the missing folder itself.
  return utm_->CreateScanTask(ctx, folder ? std::make_shared<UploadScanTaskItem>(folder) : nullptr);
}

clienterror::Error TaskManager::CreateDownloadTransferTask(const runtime::Context& ctx,
                                                           const std::shared_ptr<model::DownloadScanTask>& folder) {
  return dtm_->CreateScanTask(ctx, folder ? std::make_shared<DownloadScanTaskItem>(folder) : nullptr);
}

// An unknown direction returns the null error, which a caller cannot tell from success. A real
// failure is both logged and returned, here and in the three single-task operations that follow.
clienterror::Error TaskManager::PauseTransferTask(const runtime::Context& ctx, int direction, const std::string& id) {
  auto* m = Exact(direction);
  if (!m) return nullptr;
  auto err = m->PauseTransferTask(ctx, id);
  if (err) opts_.Logger.Errorf("PauseTransferTaskFailed", log::String("TaskID", id), log::Error(err));
  return err;
}

clienterror::Error TaskManager::ResumeTransferTask(const runtime::Context& ctx, int direction, const std::string& id) {
  auto* m = Exact(direction);
  if (!m) return nullptr;
  auto err = m->ResumeTransferTask(ctx, id);
  if (err) opts_.Logger.Errorf("ResumeTransferTaskFailed", log::String("TaskID", id), log::Error(err));
  return err;
}

clienterror::Error TaskManager::CancelTransferTask(const runtime::Context& ctx, int direction, const std::string& id) {
  auto* m = Exact(direction);
  if (!m) return nullptr;
  auto err = m->CancelTransferTask(ctx, id);
  if (err) opts_.Logger.Errorf("CancelTransferTaskFailed", log::String("TaskID", id), log::Error(err));
  return err;
}

clienterror::Error TaskManager::ResolveFailedTask(const runtime::Context& ctx, int direction, const std::string& id) {
  auto* m = Exact(direction);
  if (!m) return nullptr;
  auto err = m->ResolveFailedTask(ctx, id);
  if (err) opts_.Logger.Errorf("ResolveFailedTransferTaskFailed", log::String("TaskID", id), log::Error(err));
  return err;
}

// Unlike the single-task calls, the four bulk calls do not log a failure here; the returned error
// is the only sign of it.
clienterror::Error TaskManager::PauseAllTransferTask(const runtime::Context& ctx, int direction) {
  auto* m = Exact(direction);
  return m ? m->PauseAllTransferTask(ctx) : clienterror::Error{};
}

clienterror::Error TaskManager::ResumeAllTransferTask(const runtime::Context& ctx, int direction) {
  auto* m = Exact(direction);
  return m ? m->ResumeAllTransferTask(ctx) : clienterror::Error{};
}

clienterror::Error TaskManager::CancelAllTransferTask(const runtime::Context& ctx, int direction) {
  auto* m = Exact(direction);
  return m ? m->CancelAllTransferTask(ctx) : clienterror::Error{};
}

clienterror::Error TaskManager::ResolveAllFailedTask(const runtime::Context& ctx, int direction) {
  auto* m = Exact(direction);
  return m ? m->ResolveAllFailedTask(ctx) : clienterror::Error{};
}

clienterror::Result<std::pair<std::vector<model::TransferTaskPtr>, statistics::Statistics>>
TaskManager::ListTransferTask(const runtime::Context& ctx, int direction, const dao::ListTaskOption& opt) {
  auto& m = Either(direction);
  auto list = m.Base().ListTask(ctx, opt);
  if (!list) return std::unexpected(list.error());
  // The statistics are read after the listing with nothing held across the two calls here, so the
  // counts may already be newer than the list.
  return std::make_pair(std::move(*list), m.Base().GetStatistics());
}

// GetProgress on the result divides in integers: 1 of 3 bytes gives 33, and a TotalSize of 0 gives
// 100.
statistics::Statistics TaskManager::GetStatistics(int direction) { return Either(direction).Base().GetStatistics(); }

TransferredSizes TaskManager::GetTransferredSize(int direction) {
  return Either(direction).Base().GetTransferredSize();
}

std::vector<model::TransferTaskPtr> TaskManager::GetProcessingTaskList(int direction) {
  return Either(direction).Base().GetProcessingTaskList();
}

std::int64_t TaskManager::GetHistoryCount(int direction) { return Either(direction).Base().GetHistoryCount(); }

void TaskManager::RegisterUploadCallback(std::shared_ptr<callback::TransferCallback> cb) {
  utm_->Base().RegisterTransferCallback(std::move(cb));
}

void TaskManager::RegisterDownloadCallback(std::shared_ptr<callback::TransferCallback> cb) {
  dtm_->Base().RegisterTransferCallback(std::move(cb));
}

// The pointer serves to identify the callback. Both managers are asked, so one call covers a
// callback registered for either direction or for both.
void TaskManager::UnregisterTransferCallback(const callback::TransferCallback* cb) {
  utm_->Base().UnregisterTransferCallback(cb);
  dtm_->Base().UnregisterTransferCallback(cb);
}

SubscriptionId TaskManager::SubscribeTaskProgress(int direction, runtime::Duration interval,
                                                  TaskProgressLoop::Subscriber f) {
  return Either(direction).Base().Progress().Subscribe(interval, std::move(f));
}

// The id comes from one direction's progress loop, so pass the same direction that was used to
// subscribe.
void TaskManager::UnsubscribeTaskProgress(int direction, SubscriptionId id) {
  Either(direction).Base().Progress().Unsubscribe(id);
}

clienterror::Error TaskManager::AllowUploadFileCategoryRegex(const std::string& pattern, int direction) {
  if (direction != kUpload) return nullptr;
  return machinery_->uploadPolicy->SetAllowUploadFileCategoryRegexp(pattern);
}

void TaskManager::SetMaxFileSize(std::int64_t size, int direction) {
  if (direction == kUpload) machinery_->uploadPolicy->SetMaxFileSize(size);
}

void TaskManager::EnableTrace(bool on) {
  machinery_->uploadPolicy->Base().SetEnableTrace(on);
  machinery_->downloadPolicy->Base().SetEnableTrace(on);
}

void TaskManager::SetUseVpc(bool on) {
  machinery_->uploadPolicy->SetUseInternalUrl(on);
  opts_.Vesk->UseVPC(on);
  machinery_->downloadPolicy->SetUseInternalUrl(on);
  opts_.Vesk->UseVPC(on);
}

// Reading one policy is enough, since SetUseVpc gives both the same value.
bool TaskManager::GetUseVpc() const { return machinery_->downloadPolicy->UseInternalUrl(); }

// The history store belongs to the direction manager, so the pointer must not be used after this
// object is destroyed.
dao::HistoryDao* TaskManager::GetHistoryDao(int direction) { return Either(direction).Base().HistoryDao(); }

// Any value other than upload changes the download side here, and in SetMaxSpeed too, whereas
// SetMaxFileSize ignores such values.
void TaskManager::SetTransferRoutineCount(std::int32_t count, int direction) {
  Either(direction).SetTransferRoutineCount(count);
}

// The limit goes to the policy as it is, including a negative one, which New would have held back.
void TaskManager::SetMaxSpeed(std::int64_t limit, int direction) {
  if (direction == kUpload) {
    machinery_->uploadPolicy->Base().SetMaxSpeed(limit);
  } else {
    machinery_->downloadPolicy->Base().SetMaxSpeed(limit);
  }
}

void TaskManager::StartProcessTask() {
  utm_->StartProcessTask();
  dtm_->StartProcessTask();
}

// The upload side is stopped first, and downloads go on until that call returns. A file worker
// that finds its context ended during a transfer sets its row from Processing back to Waiting, so
// a later manager over the same stores can run the task.
void TaskManager::StopProcessTask() {
  utm_->StopProcessTask();
  dtm_->StopProcessTask();
}

}  // namespace sylvane::datatransfer::taskmanager
