#include "sylvane/domain/scanner/local_file_scanner.h"

#include <algorithm>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/uuid.h"

namespace sylvane::scanner {
namespace {

std::string LocalScanJoin(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

ScanWorkerTaskPtr<LocalEvent> NewLocalScanWorkerTaskByParent(const ScanWorkerTask<LocalEvent>& parent,
                                                             const std::string& path, std::uint64_t id) {
  return parent.NewChild(std::to_string(id), path);
}

LocalScanWorker::LocalScanWorker(const runtime::Context& poolCtx, std::shared_ptr<watcher::StatIdGenerator> idGenerator,
                                 std::shared_ptr<LocalSnapshot> localSnapshot, SkipScanFilter skip,
                                 AtomicCounter atomicID, log::Logger logger)
    : BaseScanWorker<LocalEvent>(poolCtx, workerpool::WorkerType::LocalScan, std::move(atomicID), logger, "local"),
      helper_(poolCtx, std::move(localSnapshot), std::move(skip), std::move(idGenerator), logger,
              std::make_shared<FsEventFactory>(poolCtx.ClockPtr())) {
  SetBody([this](const ScanWorkerTaskPtr<LocalEvent>& task) { Process(task); });
}

void LocalScanWorker::Process(const ScanWorkerTaskPtr<LocalEvent>& task) {
  const log::Logger& logger = helper_.Logger();
  // No local path, no local item: never report "" as deleted.
  if (task->fullPath.empty()) return;
  // The scan's own folder gone (removed, or moved with its parent before a
  // new folder's scan began): how it went is for the watch on its parent,
  // or the check of the mapping's root, to tell. A delete from here would
  // undo the move the watcher reports, and what the folder holds would
  // never go up.
  if (task->curScanLevel == 0) {
    if (LocalItem root = helper_.GetScanFileInfo(*task, task->fullPath); root.info && root.deleted) {
      logger.Infof("ScanRootGone", log::String("Path", task->fullPath));
      (void)followMovedFolder(*task);
      return;
    }
  }
  LocalItem item = helper_.ProcessLocalFile(*task, task->fullPath);
  if (!item.info || item.deleted || !item.info->IsDir || !item.stat) return;
  if (task->IsReachMaxScanLevel()) return;
  // A link to a folder inside the root: its items are walked at their real
  // paths, never a second time through the link.
  if (item.stat->PathIsSymlink) return;
  if (task->visited && !task->visited->Enter(item.stat->Device, item.stat->Inode)) {
    logger.Warnf("SkipVisitedDir", log::String("Path", task->fullPath));
    return;
  }
  auto snapChildren = helper_.GetLocalSnapshotChildren(task->fullPath);
  auto dir = BaseLocalScanHelper<LocalEvent>::OpenLocalDir(*task);
  clienterror::Result<std::vector<LocalDirEntry>> entries =
      dir ? BaseLocalScanHelper<LocalEvent>::ReadLocalDirFd((*dir)->Get(), task->fullPath)
          : clienterror::Result<std::vector<LocalDirEntry>>(std::unexpected(dir.error()));
  if (!entries) {
    if (fs::IsNotExistError(entries.error()) && followMovedFolder(*task, &*item.stat)) return;
    if (fs::IsPermissionError(entries.error())) {
      logger.Warnf("PermissionDeny", log::String("Path", task->fullPath));
      return;
    }
    logger.Errorf("ReadDirErr", log::String("Dir", task->fullPath), log::Error(entries.error()));
    if (task->scanErrorCallback) task->scanErrorCallback(Ctx(), entries.error());
    logger.Errorf("ProcessSubFileFailed", log::String("LocalPath", task->fullPath), log::Error(entries.error()));
    return;
  }
  // The entries are stat'ed here, through this folder's descriptor and in
  // batches under the id lock: one short lock hold per batch instead of a
  // contended one per item. Items that are not folders to walk are handed
  // on here at once; only folders become tasks. A folder of a million files
  // then holds one batch of records at a time, never a task per file.
  constexpr std::size_t kStatBatch = 256;
  const int dirFd = (*dir)->Get();
  std::vector<std::string> names, paths;
  std::vector<ScanWorkerTaskPtr<LocalEvent>> children;
  for (std::size_t start = 0; start < entries->size(); start += kStatBatch) {
    // A stopped scanner never completes the job: the rest is not read.
    if (Ctx().IsDone()) return;
    const std::size_t end = std::min(entries->size(), start + kStatBatch);
    names.clear();
    paths.clear();
    for (std::size_t i = start; i < end; ++i) {
      names.push_back((*entries)[i].name);
      paths.push_back(LocalScanJoin(task->fullPath, (*entries)[i].name));
    }
    auto stats = helper_.PreStatEntries(dirFd, names, paths);
    children.clear();
    for (std::size_t i = start; i < end; ++i) {
      const LocalDirEntry& e = (*entries)[i];
      if (!snapChildren.empty()) snapChildren.erase(e.name);
      auto& st = stats[i - start];
      auto& path = paths[i - start];
      // One item's failure ends that item only, as in a task of its own.
      try {
        if (helper_.ProcessListedEntry(*task, path, st)) continue;
      } catch (const std::exception& ex) {
        ReportPanic(*task, ex.what());
        continue;
      } catch (...) {
        ReportPanic(*task, "unknown exception");
        continue;
      }
      auto child = NewLocalScanWorkerTaskByParent(*task, std::move(path), NextID());
      child->preStat = std::move(st);
      // A folder whose path is too long to walk is opened relative to this one.
      if (child->fullPath.size() >= kLongLocalPath) {
        child->parentDir = *dir;
        child->name = e.name;
      }
      children.push_back(std::move(child));
    }
    if (!children.empty()) QueueSubTasks(children);
  }
  helper_.ProcessLocalSnapshot(*task, snapChildren, (*dir)->Get());
}

bool LocalScanWorker::followMovedFolder(const ScanWorkerTask<LocalEvent>& task, const fs::FileInfo* entered) {
  // The engine may have moved the folder on (set a new folder aside of a
  // cloud name, applied a cloud rename) since the scan was asked for or the
  // parent listed: what it holds is found at its new place or not at all.
  if (task.parentDir) return false;
  const std::string to = helper_.PathAfterRecentMoves(task.fullPath);
  if (to == task.fullPath) return false;
  if (auto st = fs::Lstat(to); !st || !st->IsDir) return false;
  if (entered != nullptr && task.visited) task.visited->Leave(entered->Device, entered->Inode);
  helper_.Logger().Infof("ScanFollowsAMovedFolder", log::String("FullPath", task.fullPath), log::String("NewPath", to),
                         log::String("TaskID", task.taskID), log::String("JobID", task.scanJobID));
  QueueSubTasks({NewLocalScanWorkerTaskByParent(task, to, NextID())});
  return true;
}

LocalFileScanner::LocalFileScanner(const runtime::Context& ctx, std::shared_ptr<LocalSnapshot> localSnapshot,
                                   std::int32_t workerCount, std::shared_ptr<const ignorematcher::FilterMatcher> filter,
                                   std::shared_ptr<watcher::StatIdGenerator> idGenerator, log::Logger logger)
    : filter_(std::move(filter)), base_(ctx, std::move(idGenerator), std::move(logger)) {
  SkipScanFilter skip;
  if (filter_) {
    skip = [f = filter_](const std::string& path, const fs::FileInfo& info) { return f->ShouldIgnore(path, &info); };
  }
  base_.InitPool(
      [this, snap = std::move(localSnapshot), skip](const runtime::Context& poolCtx) -> workerpool::WorkerPtr {
        auto w = std::make_shared<LocalScanWorker>(poolCtx, base_.IdGenerator(), snap, skip, base_.Counter(),
                                                   base_.Logger());
        w->SetAddTaskCallback([this](const ScanWorkerTaskPtr<LocalEvent>& t) { base_.AddScan(*t); });
        w->SetCompleteTaskCallback([this](const ScanWorkerTaskPtr<LocalEvent>& t) {
          if (auto err = base_.RemoveScan(*t)) {
            base_.Logger().Errorf("LocalFileScannerRemoveScanFailed", log::Error(err),
                                  log::String("ScanJobID", t->scanJobID), log::String("TaskID", t->taskID),
                                  log::String("Path", t->fullPath));
          }
        });
        return w;
      },
      workerCount);
}

LocalFileScanner::~LocalFileScanner() { (void)base_.Stop(); }

clienterror::Error LocalFileScanner::ScanAsync(ScanDirInfo<LocalEvent> dirInfo) {
  auto root = std::make_shared<ScanWorkerTask<LocalEvent>>();
  root->taskID = "l-root-" + runtime::NewUuidString();
  root->scanType = ScanType::Local;
  root->fullPath = dirInfo.rootPath;
  root->rootRealPath = ResolvedScanRoot(dirInfo.rootPath);
  root->createTime = runtime::Time::Now(base_.Ctx().GetClock());
  root->curScanLevel = 0;
  const std::string rootPath = dirInfo.rootPath;
  const log::Logger& logger = base_.Logger();
  // The job id is known only once the job exists; log after StartJob's
  // bookkeeping but the root task may already run, which is harmless.
  auto job = base_.StartJob(dirInfo, root, [logger, rootPath](const ScanJob<LocalEvent>& j) {
    logger.Infof("LocalScanAsyncComplete", log::String("RootPath", rootPath), log::String("ScanJobID", j.Id));
  });
  logger.Infof("LocalScanAsync", log::String("RootPath", rootPath), log::String("ScanJobID", job->Id),
               log::Uint16("MaxScanLevel", dirInfo.maxScanLevel));
  return {};
}

}  // namespace sylvane::scanner
