#include "sylvane/domain/scanner/combined/combine_file_scanner.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/entity/snapshot_entry.h"

namespace sylvane::scanner {
namespace {

std::string CombineScanJoin(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::string FormatBase32(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), kDigits[n % 32]);
    n /= 32;
  }
  return out;
}

CombineEventFactory::CombineEventFactory(std::shared_ptr<runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : runtime::SystemClock()) {}

CombineEvent CombineEventFactory::NewEvt(const ScanFileInfo& info, fsevent::EventAction action) const {
  auto evt = ConvertToEvent(info, action, runtime::Time::Now(*clock_));
  if (evt->EventSource == fsevent::EventSource::Local) return fsevent::NewCombineScanEvent(std::move(evt), nullptr);
  return fsevent::NewCombineScanEvent(nullptr, std::move(evt));
}

ScanWorkerTaskPtr<CombineEvent> NewCombineScanWorkerTaskByParent(const ScanWorkerTask<CombineEvent>& parent,
                                                                 std::string fileID, std::string revisionID,
                                                                 std::string path, std::uint64_t id) {
  auto t = parent.NewChild(FormatBase32(id), std::move(path));
  t->fileID = std::move(fileID);
  t->revisionID = std::move(revisionID);
  return t;
}

CombineScanWorker::CombineScanWorker(const runtime::Context& poolCtx, std::shared_ptr<LocalSnapshot> localSnapshot,
                                     std::shared_ptr<RemoteSnapshot> remoteSnapshot, std::shared_ptr<vesk::Vesk> vesk,
                                     SkipScanFilter skip, std::shared_ptr<watcher::StatIdGenerator> idGenerator,
                                     AtomicCounter atomicID, log::Logger logger)
    : BaseScanWorker<CombineEvent>(poolCtx, workerpool::WorkerType::RemoteScan, std::move(atomicID), logger, "combine"),
      logger_(logger),
      clock_(poolCtx.ClockPtr()),
      localScanHelper_(poolCtx, std::move(localSnapshot), std::move(skip), idGenerator, logger,
                       std::make_shared<CombineEventFactory>(poolCtx.ClockPtr())),
      remoteScanHelper_(poolCtx, std::move(remoteSnapshot), std::make_shared<CombineEventFactory>(poolCtx.ClockPtr()),
                        idGenerator, logger, std::move(vesk)) {
  SetBody([this](const ScanWorkerTaskPtr<CombineEvent>& task) { Process(task); });
}

std::optional<std::map<std::string, LocalDirEntry>> CombineScanWorker::readLocalEntries(
    const ScanWorkerTask<CombineEvent>& task, std::shared_ptr<const LocalDirFd>& dir) {
  std::map<std::string, LocalDirEntry> out;
  dir.reset();
  if (task.fullPath.empty()) return out;
  // Through the parent's descriptor when the path is too long to open by
  // name; the open folder then serves the stats of its entries as well.
  auto opened = BaseLocalScanHelper<CombineEvent>::OpenLocalDir(task);
  auto entries = opened ? BaseLocalScanHelper<CombineEvent>::ReadLocalDirFd((*opened)->Get(), task.fullPath)
                        : clienterror::Result<std::vector<LocalDirEntry>>(std::unexpected(opened.error()));
  if (!entries) {
    const auto& err = entries.error();
    // No local folder here (only the cloud has it) is the normal case. One
    // the parent's listing held has left since (the user renamed or moved
    // it, or a folder above, while the scan ran): its records say nothing
    // of what it holds now, and deletes derived from them would trash in
    // the cloud what stands at the new place. The watcher reports the move.
    if (fs::IsNotExistError(err)) {
      const bool followed = followMovedFolder(task);
      if (task.listedLocally && !followed) {
        logger_.Infof("ScanFolderLeftMeanwhile", log::String("FullPath", task.fullPath),
                      log::String("TaskID", task.taskID), log::String("JobID", task.scanJobID));
        return std::nullopt;
      }
      return out;
    }
    // Too long to open: a cloud name no local file system takes, or a path
    // past the limit whose parent was not opened (not on disk, or already
    // counted as unread). Nothing local can be seen or derived here.
    if (fs::ErrnoOf(err) == ENAMETOOLONG) return std::nullopt;
    if (fs::IsPermissionError(err)) {
      logger_.Warnf("PermissionDeny", log::String("Path", task.fullPath));
      return out;
    }
    // Counting an unread folder as empty would pass its cloud items off as
    // missing locally: the scan must not count as whole.
    logger_.Warnf("ReadDirErr", log::String("Dir", task.fullPath), log::Error(err));
    if (task.scanErrorCallback) task.scanErrorCallback(Ctx(), err);
    return std::nullopt;
  }
  dir = std::move(*opened);
  for (auto& e : *entries) out.emplace(e.name, e);
  return out;
}

bool CombineScanWorker::followMovedFolder(const ScanWorkerTask<CombineEvent>& task) {
  // Since the parent was listed, the engine may have moved the folder on (a
  // cloud rename it applied): its records went along, but what was made in
  // it meanwhile has none, and is found only at the folder's new place.
  if (task.parentDir) return false;
  const std::string to = localScanHelper_.PathAfterRecentMoves(task.fullPath);
  if (to == task.fullPath) return false;
  if (auto st = fs::Lstat(to); !st || !st->IsDir) return false;
  logger_.Infof("ScanFollowsAMovedFolder", log::String("FullPath", task.fullPath), log::String("NewPath", to),
                log::String("TaskID", task.taskID), log::String("JobID", task.scanJobID));
  auto sub = NewCombineScanWorkerTaskByParent(task, "", "", to, NextID());
  // The items recorded there are covered by their records and moves (and
  // reported by the folder's own listing); reported twice, one in the
  // middle of its move would be taken for an edit of a new file.
  sub->unrecordedOnly = true;
  QueueSubTask(sub);
  return true;
}

void CombineScanWorker::queueSubTask(const ScanWorkerTask<CombineEvent>& task, const ScanFileInfo* cloud,
                                     const LocalItem* local, const std::shared_ptr<const LocalDirFd>& dir,
                                     bool localGoneSinceListed) {
  const ScanFileInfo* localInfo = local != nullptr && local->info && !local->deleted ? &*local->info : nullptr;
  const bool cloudDir = cloud != nullptr && cloud->IsDir;
  const bool localDir = localInfo != nullptr && localInfo->IsDir;
  if (!cloudDir && !localDir) return;
  // A local link to a folder inside the root: walked at its real path only.
  if (!cloudDir && local->stat && local->stat->PathIsSymlink) return;
  const std::uint16_t childLevel = static_cast<std::uint16_t>(task.curScanLevel + 1);
  if (task.maxScanLevel != 0 && childLevel >= task.maxScanLevel) return;
  if (!cloudDir && local->stat && task.visited && !task.visited->Enter(local->stat->Device, local->stat->Inode)) {
    // A local-only folder met again through symbolic links.
    logger_.Warnf("SkipVisitedDir", log::String("Path", localInfo->Path));
    return;
  }
  ScanWorkerTaskPtr<CombineEvent> sub =
      cloudDir
          ? NewCombineScanWorkerTaskByParent(task, cloud->FileID, cloud->RevisionID,
                                             CombineScanJoin(task.fullPath, cloud->Name), NextID())
          : NewCombineScanWorkerTaskByParent(task, "", "", CombineScanJoin(task.fullPath, localInfo->Name), NextID());
  // A folder whose path is too long to open by name is opened relative to
  // this one; both sides carry the same name when paired.
  if (dir && sub->fullPath.size() >= kLongLocalPath) {
    sub->parentDir = dir;
    sub->name = cloudDir ? cloud->Name : localInfo->Name;
  }
  sub->unrecordedOnly = task.unrecordedOnly;
  sub->listedLocally = localDir;
  sub->localGoneSinceListed = task.localGoneSinceListed || localGoneSinceListed;
  QueueSubTask(sub);
}

void CombineScanWorker::Process(const ScanWorkerTaskPtr<CombineEvent>& task) {
  if (task->IsReachMaxScanLevel()) {
    logger_.Warnf("ExceedScanLevelLimit", log::String("JonID", task->scanJobID), log::String("TaskID", task->taskID));
    return;
  }
  std::shared_ptr<const LocalDirFd> dir;
  std::optional<std::map<std::string, LocalDirEntry>> read;
  if (!task->localGoneSinceListed) read = readLocalEntries(*task, dir);
  const bool localUnseen = !read.has_value();
  auto localEntries = localUnseen ? std::map<std::string, LocalDirEntry>{} : std::move(*read);
  // Entries are stat'ed relative to the open folder: no path length limit.
  const int dirFd = dir ? dir->Get() : -1;
  // The folder's inode goes with its items: the engine may move the folder
  // on before their reports are handled, and they follow its record there.
  if (struct stat folder{}; dirFd >= 0 && ::fstat(dirFd, &folder) == 0)
    task->localFolderID = std::to_string(folder.st_ino);
  if (task->unrecordedOnly) {
    for (const auto& [name, entry] : localEntries) {
      const std::string path = CombineScanJoin(task->fullPath, name);
      LocalItem item = localScanHelper_.GetScanFileInfo(*task, path, dirFd);
      if (!item.info || item.deleted) continue;
      if (!localScanHelper_.IsRecorded(item.info->FileID)) item = localScanHelper_.ProcessLocalFile(*task, path, dirFd);
      queueSubTask(*task, nullptr, &item, dir);
    }
    return;
  }
  auto remoteChildren = remoteScanHelper_.GetRemoteSnapshotChildrenOf(*task);
  // A local folder that could not be read says nothing of its items: no
  // local side is looked up or derived (above all no delete) from its
  // snapshot children.
  std::unordered_map<std::string, std::shared_ptr<entity::LocalSnapshotEntry>> localChildren;
  if (!localUnseen) localChildren = localScanHelper_.GetLocalSnapshotChildren(task->fullPath);
  // Read as this folder's, each record below the path would be a delete;
  // the folder they belong to carries them when its own listing or report
  // moves it.
  if (!localChildren.empty() && localScanHelper_.RecordedFolderStandsBeside(task->fullPath, task->localFolderID)) {
    logger_.Infof("ScanReadAnotherFolderAtARecordedName", log::String("FullPath", task->fullPath),
                  log::String("FolderID", task->localFolderID), log::String("TaskID", task->taskID));
    localChildren.clear();
  }

  if (task->fileID.empty()) {
    logger_.Warnf("FileIDEmpty", log::String("FullPath", task->fullPath), log::String("TaskID", task->taskID),
                  log::String("JobID", task->scanJobID));
  }
  const runtime::Time listedFrom = runtime::Time::Now(*clock_);
  if (!task->fileID.empty()) {
    auto err = remoteScanHelper_.ProcessCloudFileForEach(*task, [&](const ScanFileInfo& cloud) {
      if (cloud.Name.empty() && cloud.FileID.empty()) {
        logger_.Warnf("NilVeskFile", log::String("FullPath", task->fullPath), log::String("TaskID", task->taskID),
                      log::String("JobID", task->scanJobID));
        return;
      }
      auto remote = ConvertToEvent(cloud, fsevent::EventAction::Create, runtime::Time::Now(*clock_));
      if (auto rec = remoteChildren.find(cloud.Name); rec != remoteChildren.end() && rec->second != nullptr)
        remote->ListedWhereRecorded = rec->second->ID == cloud.FileID;
      remoteScanHelper_.NoteListed(*task, cloud.FileID);
      fsevent::EventPtr local;
      LocalItem item;
      // A Synced item gone from the disk while the cloud still lists it was
      // deleted locally (perhaps while no watcher ran): its pair carries that
      // delete, or the cloud copy would stay with no local one for good.
      const auto known = localChildren.find(cloud.Name);
      const bool goneLocally = known != localChildren.end() && known->second != nullptr &&
                               known->second->GetState() == entity::EntryState::Synced &&
                               runtime::IsSafeName(cloud.Name);
      const bool listed = localEntries.contains(cloud.Name);
      bool goneSinceListed = false;
      if (listed || goneLocally) {
        item = localScanHelper_.GetScanFileInfo(*task, CombineScanJoin(task->fullPath, cloud.Name), dirFd);
        if (item.info && item.deleted && listed) {
          // Listed, then gone by its stat: it went while the scan ran, and
          // the watcher (started before the scan) reports where, as a
          // rename or move it pairs by number. Taken as a delete here, the
          // move would split: the record lost, the item sent up anew.
          logger_.Infof("GoneSinceListed", log::String("Path", item.info->Path), log::String("TaskID", task->taskID),
                        log::String("JobID", task->scanJobID));
          goneSinceListed = true;
          item = LocalItem{};
        } else if (item.info) {
          local = ConvertToEvent(*item.info, item.deleted ? fsevent::EventAction::Delete : fsevent::EventAction::Create,
                                 runtime::Time::Now(*clock_));
        }
      }
      auto pair = fsevent::NewCombineScanEvent(std::move(local), std::move(remote));
      queueSubTask(*task, &cloud, &item, dir, goneSinceListed);
      localEntries.erase(cloud.Name);
      // The record of another id under this name (names swapped or rotated
      // meanwhile) is not covered: its own listing elsewhere moves it, or it
      // is gone.
      if (auto rec = remoteChildren.find(cloud.Name);
          rec != remoteChildren.end() && (rec->second == nullptr || rec->second->ID == cloud.FileID))
        remoteChildren.erase(rec);
      localChildren.erase(cloud.Name);
      if (item.deleted && task->job && task->evtHandleFunc) {
        // Gone from its place here, it may stand elsewhere (a move while
        // nothing watched): the pair waits for the whole scan, like the
        // deletes of the local side alone. Its cloud half stays with it, so
        // a cloud change meets the local delete in one pass.
        task->job->Defer([ctx = Ctx(), handle = task->evtHandleFunc, pair] { handle(ctx, pair); });
        return;
      }
      if (task->evtHandleFunc) task->evtHandleFunc(Ctx(), pair);
    });
    if (err) {
      logger_.Warnf("ProcessCloudFilesFailed", log::Error(err), log::String("FullPath", task->fullPath),
                    log::String("FileID", task->fileID), log::String("TaskID", task->taskID));
      if (task->scanErrorCallback) task->scanErrorCallback(Ctx(), err);
      return;
    }
  }

  for (const auto& [name, entry] : localEntries) {
    localChildren.erase(name);
    // Named by this listing alone (the cloud's has moved it away, or never
    // had it), then gone by its stat: it went under the watcher's eyes, as
    // an item both listings named, and the watcher's report tells where.
    LocalItem item = localScanHelper_.ProcessListedFile(*task, CombineScanJoin(task->fullPath, name), dirFd);
    queueSubTask(*task, nullptr, &item, dir);
  }
  localScanHelper_.ProcessLocalSnapshot(*task, localChildren, dirFd);
  // Records here that no listing covered say nothing of the cloud: a folder
  // the parent's listing did not hold is deleted whole by the parent's own
  // delete, and records the engine moved here since (a rename it applied
  // while the scan ran) are still in the cloud.
  if (!task->fileID.empty()) remoteScanHelper_.ProcessRemoteSnapshot(*task, remoteChildren, listedFrom);
}

CombineFileScanner::CombineFileScanner(const runtime::Context& ctx, std::shared_ptr<LocalSnapshot> localSnapshot,
                                       std::shared_ptr<RemoteSnapshot> remoteSnapshot, std::shared_ptr<vesk::Vesk> vesk,
                                       std::int32_t workerCount,
                                       std::shared_ptr<const ignorematcher::FilterMatcher> filter,
                                       std::shared_ptr<watcher::StatIdGenerator> idGenerator, log::Logger logger)
    : filter_(std::move(filter)), base_(ctx, std::move(idGenerator), std::move(logger)) {
  SkipScanFilter skip;
  if (filter_) {
    skip = [f = filter_](const std::string& path, const fs::FileInfo& info) { return f->ShouldIgnore(path, &info); };
  }
  base_.InitPool(
      [this, localSnapshot = std::move(localSnapshot), remoteSnapshot = std::move(remoteSnapshot),
       vesk = std::move(vesk), skip](const runtime::Context& poolCtx) -> workerpool::WorkerPtr {
        auto w = std::make_shared<CombineScanWorker>(poolCtx, localSnapshot, remoteSnapshot, vesk, skip,
                                                     base_.IdGenerator(), base_.Counter(), base_.Logger());
        {
          std::lock_guard l(jitterMu_);
          if (jitter_) w->RemoteHelper().SetJitter(jitter_);
        }
        w->SetAddTaskCallback([this](const ScanWorkerTaskPtr<CombineEvent>& t) { base_.AddScan(*t); });
        w->SetCompleteTaskCallback([this](const ScanWorkerTaskPtr<CombineEvent>& t) {
          if (auto err = base_.RemoveScan(*t)) {
            base_.Logger().Errorf("CombineFileScannerRemoveScanFailed", log::Error(err),
                                  log::String("Task", "TaskID=" + t->taskID + " JobID=" + t->scanJobID +
                                                          " FullPath=" + t->fullPath + " FileID=" + t->fileID));
          }
        });
        return w;
      },
      workerCount);
}

CombineFileScanner::~CombineFileScanner() { (void)base_.Stop(); }

void CombineFileScanner::SetJitter(JitterFunc f) {
  std::lock_guard l(jitterMu_);
  jitter_ = std::move(f);
}

clienterror::Error CombineFileScanner::ScanAsync(ScanDirInfo<CombineEvent> dirInfo) {
  auto root = std::make_shared<ScanWorkerTask<CombineEvent>>();
  root->taskID = "c-root-" + std::to_string(base_.NextID());
  root->scanType = ScanType::Combined;
  root->fullPath = dirInfo.rootPath;
  root->rootRealPath = ResolvedScanRoot(dirInfo.rootPath);
  root->fileID = dirInfo.rootFileID;
  root->driveID = dirInfo.driveID;
  root->shareID = dirInfo.shareID;
  root->revisionID = dirInfo.revisionID;
  root->createTime = runtime::Time::Now(base_.Ctx().GetClock());
  root->curScanLevel = 0;
  const log::Logger& logger = base_.Logger();
  const std::string driveID = dirInfo.driveID;
  const std::string rootFileID = dirInfo.rootFileID;
  const std::string rootPath = dirInfo.rootPath;
  const std::uint16_t level = dirInfo.maxScanLevel;
  auto job = base_.StartJob(dirInfo, root, [logger, driveID, rootFileID](const ScanJob<CombineEvent>& j) {
    logger.Infof("CombineFileScannerScanAsyncComplete", log::String("DriveID", driveID),
                 log::String("RootFileID", rootFileID), log::String("ScanJobID", j.Id));
  });
  logger.Infof("CombineFileScannerScanAsync", log::String("RootPath", rootPath), log::String("DriveID", driveID),
               log::String("RootFileID", rootFileID), log::String("ScanJobID", job->Id),
               log::Uint16("MaxScanLevel", level));
  return {};
}

}  // namespace sylvane::scanner
