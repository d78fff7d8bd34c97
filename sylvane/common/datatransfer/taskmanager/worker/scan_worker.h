#pragma once

// The folder scan workers: each run expands one folder level of one scan
// task. A download scan makes the local folder and lists the cloud folder
// page by page; an upload scan makes the cloud folder and reads the local
// directory in name order. Every file becomes a file task, every sub-folder
// a new scan task of the same direction, each handed to `PushSubTask` as
// soon as it is stored; the level's own scan task is deleted at the end.
// A stop (the worker's context ending) is tested before the work, after
// the folder step and after each new child; the scan task then stays
// stored. Built by the scan schedulers' worker factories; a worker runs on
// its own thread, the stores and the facade must be thread-safe.
//
//   auto w = NewUploadScanWorker(poolCtx, queue, deps, pushTask);
//   // or, without a pool: ProcessUploadScan(ctx, deps, scan, pushTask, report);

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/dao/scan_task_dao.h"
#include "sylvane/common/datatransfer/dao/task_dao.h"
#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/datatransfer/policy/policy.h"
#include "sylvane/common/datatransfer/worker/worker.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::vesk::v2 {
class Vesk;
}  // namespace sylvane::vesk::v2

namespace sylvane::datatransfer::taskmanager {

// A folder upload as a pool task; the record belongs to the one run that
// holds it.
class UploadScanTaskItem final : public worker::Task {
 public:
  explicit UploadScanTaskItem(std::shared_ptr<model::UploadScanTask> task) : task_(std::move(task)) {}
  std::string GetTaskID() const override { return task_->TaskID; }
  worker::TaskKind Kind() const override { return worker::TaskKind::kUploadScan; }
  const std::shared_ptr<model::UploadScanTask>& Get() const { return task_; }

 private:
  std::shared_ptr<model::UploadScanTask> task_;
};

// A folder download as a pool task.
class DownloadScanTaskItem final : public worker::Task {
 public:
  explicit DownloadScanTaskItem(std::shared_ptr<model::DownloadScanTask> task) : task_(std::move(task)) {}
  std::string GetTaskID() const override { return task_->TaskID; }
  worker::TaskKind Kind() const override { return worker::TaskKind::kDownloadScan; }
  const std::shared_ptr<model::DownloadScanTask>& Get() const { return task_; }

 private:
  std::shared_ptr<model::DownloadScanTask> task_;
};

// Receives every newly stored child (the scan scheduler's PushTask); must
// not block.
using SubTaskFunc = std::function<void(const worker::TaskPtr&)>;
// Hears the errors the user may have to learn of (the base worker's notifier).
using ScanErrorReport = std::function<void(const clienterror::Error&)>;
// Registers the drive client of an anonymous (share-link) download.
using ScanClientRegistrar = std::function<clienterror::Error(const model::DownloadScanTask& task)>;
// The MIME type of a file's content.
using MimeDetector = std::function<clienterror::Result<std::string>(const std::string& path)>;

// What the workers of one direction share. The stores and the facade
// outlive every worker.
struct DownloadScanDeps {
  std::shared_ptr<::sylvane::vesk::v2::Vesk> Vesk;
  dao::FileTransferTaskDao* TaskDao = nullptr;
  dao::DownloadScanTaskDao* ScanDao = nullptr;
  std::shared_ptr<policy::FileDownloadPolicy> Policy;
  std::shared_ptr<worker::ErrorNotifyBus> Bus;
  log::Logger Logger;
  // Defaults to the process registry's AddClientIfNotExist.
  ScanClientRegistrar AddClient;
};

// The folders that shell links have led each folder upload into, shared by
// the upload scan workers of one manager. Two links pointing at each
// other's folders would otherwise expand one another level after level, and
// a chain of links can be as long as anyone makes it: an upload enters a
// folder once, and holds at most kMaxPerUpload of them (its own first
// folder counted).
// Forgotten on restart, so a resumed upload gets a fresh allowance.
// Thread-safe.
class LinkedFolders {
 public:
  static constexpr std::size_t kMaxPerUpload = 64;
  // Notes the scanned folder of an upload's first level, so a link back to
  // it is refused too.
  void EnterRoot(const std::string& uploadId, const std::string& realPath);
  // Refused (ErrShellLinkLoop) when the upload entered `realPath` already
  // or has used up its allowance.
  [[nodiscard]] clienterror::Error Enter(const std::string& uploadId, const std::string& realPath);

 private:
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> entered_;  // upload id -> real paths
};

inline const clienterror::Code ErrShellLinkLoop{"ErrShellLinkLoop"};

struct UploadScanDeps {
  std::shared_ptr<::sylvane::vesk::v2::Vesk> Vesk;
  dao::FileTransferTaskDao* TaskDao = nullptr;
  dao::UploadScanTaskDao* ScanDao = nullptr;
  std::shared_ptr<policy::FileUploadPolicy> Policy;
  std::shared_ptr<worker::ErrorNotifyBus> Bus;
  log::Logger Logger;
  // Defaults to libmagic.
  MimeDetector DetectMime;
  // One per manager: every worker of the direction must see the same.
  std::shared_ptr<LinkedFolders> Links = std::make_shared<LinkedFolders>();
};

// Refused cloud names: "", ".", "..", and any name with "/" or NUL.
inline const clienterror::Code ErrUnsafeCloudName{"ErrUnsafeCloudName"};
// The local target of a cloud child: `folder` joined with `name`, refused
// when the name is unsafe or the cleaned result does not lie below the
// cleaned folder.
clienterror::Result<std::string> LocalChildPath(const std::string& folder, std::string_view name);

// One level of a folder download / upload, on the caller's thread. `ctx`
// ending counts as the worker being stopped.
void ProcessDownloadScan(const runtime::Context& ctx, const DownloadScanDeps& deps, model::DownloadScanTask& task,
                         const SubTaskFunc& pushSubTask, const ScanErrorReport& report);
void ProcessUploadScan(const runtime::Context& ctx, const UploadScanDeps& deps, model::UploadScanTask& task,
                       const SubTaskFunc& pushSubTask, const ScanErrorReport& report);

// Pool workers (types "downloadScan" and "uploadScan") running the above.
std::shared_ptr<worker::BaseWorker> NewDownloadScanWorker(const runtime::Context& poolCtx,
                                                          worker::HandOffQueuePtr queue, DownloadScanDeps deps,
                                                          SubTaskFunc pushSubTask);
std::shared_ptr<worker::BaseWorker> NewUploadScanWorker(const runtime::Context& poolCtx, worker::HandOffQueuePtr queue,
                                                        UploadScanDeps deps, SubTaskFunc pushSubTask);

}  // namespace sylvane::datatransfer::taskmanager
