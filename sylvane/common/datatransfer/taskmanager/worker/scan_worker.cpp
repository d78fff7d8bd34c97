/*
 * Turns one stored folder task into child tasks for what lies directly inside it: a cloud listing
 * for a download, a local directory for an upload. The worker checks the queued item's type and
 * starts one run object for it. The run makes the target folder first, stores a child's row before
 * pushing the child, and deletes its own row last, so a scan stopped midway keeps its row.
 * Subfolders become scan tasks of their own instead of being walked here. Reported errors reach
 * the worker through a shared cell, and LinkedFolders keeps an upload from circling through shell
 * links.
 */
#include "sylvane/common/datatransfer/taskmanager/worker/scan_worker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/datatransfer/scanutil/mime_type.h"
#include "sylvane/common/datatransfer/scanutil/shell_link.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/utils/utils.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/common/vesk/registry.h"

namespace sylvane::datatransfer::taskmanager {

namespace {

constexpr int kScanPageSize = 100;
// A task whose DomainMode equals this goes through the Hosting calls of the drive facade; any
// other value takes the standard ones.
constexpr int kHostingDomainMode = 1;

// Ends the run's span on every way out.
struct ScanRunSpan {
  ScanRunSpan(const runtime::Context& ctx, const char* name, const std::string& taskID,
              const std::string& parentTaskID) {
    trace::StartOptions o;
    o.attributes = {runtime::StringAttr("TaskID", taskID), runtime::StringAttr("ParentTaskID", parentTaskID)};
    span = utils::Start(ctx, name, std::move(o)).second;
  }
  ~ScanRunSpan() { span.End(); }
  trace::Span span;
};

// Every task that grows out of one root carries the root's id.
template <class Scan>
std::string RootTaskID(const Scan& scan) {
  // A root has no parent, so its own id is used. With root "r", a subfolder gets ParentTaskID "r",
  // and a folder below that copies "r" again, so the id names the root and not the folder directly
  // above.
  return scan.ParentTaskID.empty() ? scan.TaskID : scan.ParentTaskID;
}

// How the insertion of one child went.
enum class ChildOutcome { kNew, kRepeat, kFailed };

// A null error means the row was inserted. An existing row is told apart from a real failure
// because a level that was scanned before meets the children it already stored.
ChildOutcome OutcomeOf(const clienterror::Error& err) {
  if (!err) return ChildOutcome::kNew;
  if (err.Is(dao::ErrorTaskAlreadyExisted)) return ChildOutcome::kRepeat;
  return ChildOutcome::kFailed;
}

// ---- download ----

std::shared_ptr<model::DownloadScanTask> DownloadSubScan(const model::DownloadScanTask& scan,
                                                         const ::sylvane::vesk::v2::FileInfo& entry,
                                                         std::string localPath) {
  // The drive and file ids come from the listed entry, while the share id and the settings come
  // from the scan. TaskID is not set here.
  auto c = std::make_shared<model::DownloadScanTask>();
  c->ParentTaskID = RootTaskID(scan);
  c->LocalPath = std::move(localPath);
  c->CloudDriveID = entry.DriveID();
  c->CloudShareID = scan.CloudShareID;
  c->CloudFileID = entry.FileID();
  c->MaxSpeed = scan.MaxSpeed;
  c->MaxCurrency = scan.MaxCurrency;
  c->CheckNameMode = scan.CheckNameMode;
  c->DomainMode = scan.DomainMode;
  // Domain, user and both endpoints must travel down the tree: the child's own Run passes exactly
  // these to AddClientIfNotExist when the user is anonymous.
  c->DomainID = scan.DomainID;
  c->UserID = scan.UserID;
  c->ApiEndpoint = scan.ApiEndpoint;
  c->ApiVPCEndpoint = scan.ApiVPCEndpoint;
  c->CustomInfo = scan.CustomInfo;
  c->TraceID = scan.TraceID;
  return c;
}

// Builds the file task from the listing alone, without another call for the file's metadata. The
// caller fixes `localPath` beforehand through Target, so the name has been checked by then.
model::TransferTaskPtr DownloadFileChild(const model::DownloadScanTask& scan,
                                         const ::sylvane::vesk::v2::FileInfo& entry, std::string localPath,
                                         bool standard) {
  auto c = std::make_shared<model::TransferTask>();
  c->Action = model::TransferAction::kDownload;
  c->ParentTaskID = RootTaskID(scan);
  c->LocalPath = std::move(localPath);
  c->CloudDriveID = entry.DriveID();
  c->CloudShareID = scan.CloudShareID;
  c->CloudFileID = entry.FileID();
  c->IsDir = false;
  c->Size = entry.Size();
  c->CloudFileSize = entry.Size();
  // The listing's content hash is put in LocalSha1 for both kinds of listing; only the standard
  // one also fills CloudSha1 and asks for the latest revision. With `standard` false those two
  // fields keep the model's defaults.
  c->LocalSha1 = entry.ContentHash();
  c->CloudCrc64 = entry.Crc64Hash();
  if (standard) {
    c->CloudSha1 = entry.ContentHash();
    c->AlwaysGetLatest = true;
  }
  c->MaxSpeed = scan.MaxSpeed;
  c->MaxCurrency = scan.MaxCurrency;
  c->CheckNameMode = scan.CheckNameMode;
  c->DomainMode = scan.DomainMode;
  c->DomainID = scan.DomainID;
  c->UserID = scan.UserID;
  c->ApiEndpoint = scan.ApiEndpoint;
  c->ApiVPCEndpoint = scan.ApiVPCEndpoint;
  c->CustomInfo = scan.CustomInfo;
  c->TraceID = scan.TraceID;
  return c;
}

// One run over one folder level. It holds references only, so the context, task and callbacks must
// outlive it; ProcessDownloadScan keeps to this by using it as a temporary within a single
// statement.
class DownloadScanRun {
 public:
  DownloadScanRun(const runtime::Context& ctx, const DownloadScanDeps& deps, model::DownloadScanTask& task,
                  const SubTaskFunc& push, const ScanErrorReport& report)
      : ctx_(ctx), deps_(deps), task_(task), push_(push), report_(report) {}

  void Run() {
    // The client must be there before the first listing call. This comes ahead of the state
    // change, so when registration fails the row keeps the state it had. A caller-supplied
    // AddClient replaces the process-wide registry.
    if (task_.UserID == "anonymous") {
      auto err = deps_.AddClient ? deps_.AddClient(task_)
                                 : ::sylvane::vesk::veskclient::ClientRegistry::Process().AddClientIfNotExist(
                                       task_.DomainID, task_.UserID, task_.ApiEndpoint, task_.ApiVPCEndpoint, "", "");
      if (err) {
        deps_.Logger.Errorf("AddClientFailed", log::String("TaskID", task_.TaskID),
                            log::String("DomainID", task_.DomainID), log::String("UserID", task_.UserID),
                            log::Error(err));
        return;
      }
    }
    if (ctx_.IsDone()) return;
    task_.State = model::TaskState::kProcessing;
    dao::UpdateTaskOption state;
    state.SetState(model::TaskState::kProcessing);
    // An error here ends the run before the disk or the cloud is touched, so no children are made
    // for a scan whose row could not be marked.
    if (deps_.ScanDao->UpdateTask(ctx_, task_.TaskID, state)) return;  // the store has logged it
    std::error_code ec;
    // The error_code overload does not throw, and a folder that already exists is no error, so a
    // repeated scan passes through here again.
    std::filesystem::create_directories(task_.LocalPath, ec);
    if (ec) {
      auto err = fs::NewPathError("mkdir", task_.LocalPath, ec.value());
      report_(err);
      LogError("MKLocalDirFailed", log::Error(err));
      return;
    }
    if (ctx_.IsDone()) return;
    if (task_.DomainMode == kHostingDomainMode) {
      HostingListing();
    } else {
      StandardListing();
    }
  }

 private:
  // The level's fields first, then the event's own.
  template <class... F>
  void LogError(const char* event, const F&... f) const {
    deps_.Logger.Errorf(event, log::String("DriveID", task_.CloudDriveID),
                        log::String("ParentFileID", task_.CloudFileID), log::String("CloudShareID", task_.CloudShareID),
                        log::String("TaskID", task_.TaskID), log::String("ParentTaskID", task_.ParentTaskID), f...);
  }
  template <class... F>
  void LogWarn(const char* event, const F&... f) const {
    deps_.Logger.Warnf(event, log::String("DriveID", task_.CloudDriveID),
                       log::String("ParentFileID", task_.CloudFileID), log::String("CloudShareID", task_.CloudShareID),
                       log::String("TaskID", task_.TaskID), log::String("ParentTaskID", task_.ParentTaskID), f...);
  }

  // The local target of a cloud entry; an unsafe one is skipped with a
  // warning, since a cloud name must never leave the scanned folder.
  std::optional<std::string> Target(const ::sylvane::vesk::v2::FileInfo& entry) const {
    auto path = LocalChildPath(task_.LocalPath, entry.Name());
    if (path) return std::move(*path);
    LogWarn("SkipUnsafeCloudName", log::String("FileID", entry.FileID()), log::String("Name", entry.Name()),
            log::Error(path.error()));
    return std::nullopt;
  }

  // Stores one child: the store's answer and the child as a pool task.
  std::pair<clienterror::Error, worker::TaskPtr> StoreChild(const ::sylvane::vesk::v2::FileInfo& entry,
                                                            std::string target, bool standard) {
    // A folder entry is stored through the scan store and becomes a scan task; any other type is
    // treated as a file. The error is returned beside the item, so the caller must look at it
    // before pushing.
    if (entry.Type() == "folder") {
      auto sub = DownloadSubScan(task_, entry, std::move(target));
      auto err = deps_.ScanDao->InsertScanTask(ctx_, *sub);
      return {err, std::make_shared<DownloadScanTaskItem>(sub)};
    }
    auto file = DownloadFileChild(task_, entry, std::move(target), standard);
    // The policy runs before the insert, so what it sets on the task is part of the stored row and
    // not just of the object in memory.
    if (deps_.Policy) deps_.Policy->InitTransferTask(ctx_, *file);
    auto err = deps_.TaskDao->InsertTransferTask(ctx_, *file);
    return {err, std::make_shared<worker::TransferTaskItem>(file)};
  }

  // Pages through the level and pushes just the children whose rows are new. Children stored by an
  // earlier, interrupted run come back as repeats and are counted but not pushed.
  void StandardListing() {
    std::string marker;
    std::int64_t fresh = 0, repeats = 0;
    // The first call needs the empty marker, hence the do-while. With full pages, 250 entries take
    // three calls of 100, 100 and 50. An empty page that still carries a marker does not end the
    // loop; only an empty NextMarker does.
    do {
      auto page = deps_.Vesk->ListFileMeta(ctx_, task_.CloudDriveID, task_.CloudShareID, task_.CloudFileID, marker,
                                           kScanPageSize,
                                           {::sylvane::vesk::v2::ListWithFields("head_revision_id"),
                                            ::sylvane::vesk::v2::ListWithDomainID(task_.DomainID)});
      if (!page) {
        LogError("ListFileMetaFailed", log::Error(page.error()));
        report_(page.error());
        // Children from earlier pages stay stored and pushed. The scan's row is kept as well,
        // since its delete lies after the last page, so the level can be listed again.
        return;
      }
      for (const auto& entry : page->Items) {
        auto target = Target(entry);
        if (!target) continue;
        auto [err, child] = StoreChild(entry, std::move(*target), true);
        const auto outcome = OutcomeOf(err);
        if (outcome == ChildOutcome::kNew) {
          // The insert has to come first: a file worker claims its task by updating the row, and
          // there would be nothing to claim if the push overtook it.
          push_(child);
          // Stopping here skips the delete below, so the row survives and the unread rest of the
          // level is not lost. The child just pushed is then missing from `fresh`, which only
          // feeds the final log line.
          if (ctx_.IsDone()) return;
          ++fresh;
        } else if (outcome == ChildOutcome::kRepeat) {
          ++repeats;
        } else {
          LogError("ProcessScanTaskFailed", log::String("Name", entry.Name()), log::Error(err));
        }
      }
      marker = page->NextMarker;
    } while (!marker.empty());
    // Reached only after the last page. Deleting any earlier would drop the sole record of a
    // partly listed folder if the run ended in between.
    if (auto err = deps_.ScanDao->DeleteScanTask(ctx_, task_)) {
      LogWarn("DeleteScanTask", log::Error(err));
      return;
    }
    deps_.Logger.Infof("ScanTaskFinished", log::String("DriveID", task_.CloudDriveID),
                       log::String("ParentFileID", task_.CloudFileID), log::String("CloudShareID", task_.CloudShareID),
                       log::String("TaskID", task_.TaskID), log::String("ParentTaskID", task_.ParentTaskID),
                       log::Int64("TaskNum", fresh), log::Int64("RepeatTaskNum", repeats));
  }

  // The same paging for hosting domains, with two differences: a child whose row already exists is
  // pushed again, and children are built with `standard` false. A failed page also leaves before
  // the delete, so the row stays.
  void HostingListing() {
    std::string marker;
    do {
      auto page = deps_.Vesk->HostingListFileMeta(ctx_, task_.CloudDriveID, task_.CloudShareID, task_.CloudFileID,
                                                  marker, kScanPageSize);
      if (!page) return;
      for (const auto& entry : page->Items) {
        auto target = Target(entry);
        if (!target) continue;
        auto [err, child] = StoreChild(entry, std::move(*target), false);
        // Only a failed insert holds a child back; new and repeated ones both go on to the push.
        if (OutcomeOf(err) == ChildOutcome::kFailed) {
          deps_.Logger.Errorf("process ScanTaskFailed", log::String("TaskID", task_.TaskID));
          continue;
        }
        push_(child);
        if (ctx_.IsDone()) return;
      }
      marker = page->NextMarker;
    } while (!marker.empty());
    (void)deps_.ScanDao->DeleteScanTask(ctx_, task_);
  }

  const runtime::Context& ctx_;
  const DownloadScanDeps& deps_;
  model::DownloadScanTask& task_;
  const SubTaskFunc& push_;
  const ScanErrorReport& report_;
};

// ---- upload ----

// The names in a directory, sorted; `err` is set when reading stopped
// early (the names read until then are kept).
std::vector<std::string> ReadDirNames(const std::string& dir, clienterror::Error& err) {
  std::vector<std::string> names;
  // A fault set through the fs layer's hook takes the same path as a failed opendir, with the
  // injected errno in the error.
  if (int e = fs::InjectedFault("open", dir)) {
    err = fs::NewPathError("open", dir, e);
    return names;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    err = fs::NewPathError("open", dir, errno);
    return names;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before every call because a value left by earlier work would make a normal end look
    // like a read error.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) err = fs::NewPathError("readdir", dir, errno);
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes the children of an unchanged folder get stored and
  // pushed in the same sequence on every scan.
  std::sort(names.begin(), names.end());
  return names;
}

// `info` must describe `localPath` itself. For a shell link both belong to the link's target, so
// size and modification time are those of the content that will be uploaded.
model::TransferTaskPtr UploadFileChild(const model::UploadScanTask& scan, const fs::FileInfo& info,
                                       std::string localPath) {
  auto c = std::make_shared<model::TransferTask>();
  c->Action = model::TransferAction::kUpload;
  c->ParentTaskID = RootTaskID(scan);
  c->LocalPath = std::move(localPath);
  c->CloudDriveID = scan.CloudDriveID;
  c->CloudShareID = scan.CloudShareID;
  // The scan's own cloud folder is the file's parent. The id is there only after MakeCloudFolder
  // has succeeded, which Run ensures before it reads any entry.
  c->CloudParentFileID = scan.CloudFileID;
  c->IsDir = false;
  c->Size = info.Size;
  c->LocalModifyAt = info.ModTime.ToSys();
  c->MaxSpeed = scan.MaxSpeed;
  c->MaxCurrency = scan.MaxCurrency;
  c->CheckNameMode = scan.CheckNameMode;
  c->DomainMode = scan.DomainMode;
  c->IgnoreRapidUpload = scan.IgnoreRapidUpload;
  c->CustomInfo = scan.CustomInfo;
  c->TraceID = scan.TraceID;
  return c;
}

// Two different parents are set here: ParentTaskID is the root of the whole upload,
// CloudParentFileID the cloud folder directly above. CloudFileID stays unset until the child's own
// run creates its folder.
std::shared_ptr<model::UploadScanTask> UploadSubScan(const model::UploadScanTask& scan, std::string localPath) {
  auto c = std::make_shared<model::UploadScanTask>();
  c->ParentTaskID = RootTaskID(scan);
  c->LocalPath = std::move(localPath);
  c->CloudDriveID = scan.CloudDriveID;
  c->CloudShareID = scan.CloudShareID;
  c->CloudParentFileID = scan.CloudFileID;
  c->MaxSpeed = scan.MaxSpeed;
  c->MaxCurrency = scan.MaxCurrency;
  c->CheckNameMode = scan.CheckNameMode;
  c->DomainMode = scan.DomainMode;
  c->IgnoreRapidUpload = scan.IgnoreRapidUpload;
  c->CustomInfo = scan.CustomInfo;
  c->TraceID = scan.TraceID;
  return c;
}

// The upload counterpart of DownloadScanRun, bound by the same rule: it keeps references and must
// not outlive the call that made it.
class UploadScanRun {
 public:
  UploadScanRun(const runtime::Context& ctx, const UploadScanDeps& deps, model::UploadScanTask& task,
                const SubTaskFunc& push, const ScanErrorReport& report)
      : ctx_(ctx), deps_(deps), task_(task), push_(push), report_(report) {}

  void Run() {
    if (ctx_.IsDone()) return;
    // The cloud folder comes before the directory read because the children copy its id as their
    // parent. If it cannot be made, nothing is stored and the scan's row remains.
    if (!MakeCloudFolder()) return;
    if (ctx_.IsDone()) return;
    // Done by the root scan alone and before any entry is handled, so that a link leading back to
    // the root is already known when it is met. The key is the same id that RootTaskID later
    // yields for scans further down.
    if (task_.ParentTaskID.empty() && deps_.Links) deps_.Links->EnterRoot(task_.TaskID, fs::RealPath(task_.LocalPath));
    clienterror::Error readErr;
    const auto names = ReadDirNames(task_.LocalPath, readErr);
    // A read error is reported but does not end the level; the loop below still handles the names
    // that were read before it.
    if (readErr) {
      LogError("ReadDirError", log::Error(readErr));
      report_(readErr);
    }
    std::int64_t fresh = 0, repeats = 0;
    for (const auto& name : names) {
      const auto outcome = Entry(name);
      // A skipped entry has no outcome and is not counted. A failed insert has one but raises
      // neither counter, so the two numbers in the final log can add up to less than the entries
      // read.
      if (!outcome) continue;
      if (*outcome == ChildOutcome::kNew) {
        if (ctx_.IsDone()) return;
        ++fresh;
      } else if (*outcome == ChildOutcome::kRepeat) {
        ++repeats;
      }
    }
    if (auto err = deps_.ScanDao->DeleteScanTask(ctx_, task_)) {
      LogError("DeleteScanTaskFailed", log::Error(err));
      return;
    }
    deps_.Logger.Infof("ScanTaskFinish", log::String("Path", task_.LocalPath), log::String("TaskID", task_.TaskID),
                       log::String("ParentTaskID", task_.ParentTaskID), log::Int64("TaskNum", fresh),
                       log::Int64("RepeatTaskNum", repeats));
  }

 private:
  template <class... F>
  void LogError(const char* event, const F&... f) const {
    deps_.Logger.Errorf(event, log::String("TaskID", task_.TaskID), log::String("Path", task_.LocalPath),
                        log::String("ParentTaskID", task_.ParentTaskID), f...);
  }

  // Creates (or finds again) the level's cloud folder; its id is kept in
  // the record in hand only.
  bool MakeCloudFolder() {
    const std::string name = task_.GetFileName();
    auto id =
        task_.DomainMode == kHostingDomainMode
            ? deps_.Vesk->HostingMkdir(ctx_, task_.CloudDriveID, task_.CloudShareID, task_.CloudParentFileID, name)
            : deps_.Vesk->Mkdir(ctx_, task_.CloudDriveID, task_.CloudShareID, task_.CloudParentFileID, name,
                                task_.CheckNameMode);
    if (!id) {
      dao::UpdateTaskOption o;
      // The error text goes into the row while its state is left alone, and the same error is
      // passed to the worker's report.
      o.SetError(id.error().Text());
      (void)deps_.ScanDao->UpdateTask(ctx_, task_.TaskID, o);
      report_(id.error());
      LogError("MkdirFailed", log::Error(id.error()));
      return false;
    }
    // The update below carries only the state, so this id is not written to the row. A later run
    // of the same scan therefore calls Mkdir again to get it.
    task_.CloudFileID = *id;
    task_.State = model::TaskState::kProcessing;
    dao::UpdateTaskOption o;
    o.SetState(model::TaskState::kProcessing);
    (void)deps_.ScanDao->UpdateTask(ctx_, task_.TaskID, o);
    return true;
  }

  // One directory entry; no outcome when it was skipped.
  std::optional<ChildOutcome> Entry(const std::string& name) {
    const std::string child = runtime::JoinPath(task_.LocalPath, name);
    // The fs layer's test hook covers this status read too.
    const int fault = fs::InjectedFault("stat", child);
    // The status is read without following symbolic links, so the S_ISLNK test further down can
    // see a link as such.
    auto info = fault ? clienterror::Result<fs::FileInfo>(std::unexpected(fs::NewPathError("lstat", child, fault)))
                      : fs::Lstat(child);
    if (!info) {
      LogError("ReadDirError", log::String("file_name", name), log::Error(info.error()));
      return std::nullopt;
    }
    std::string localPath = child;
    // The directory test keeps a folder that merely has a name like "docs.lnk" from being parsed
    // as a link file.
    if (!info->IsDir && scanutil::FileExtension(name) == ".lnk") {
      auto target = ResolveShellLink(child);
      if (!target) {
        LogError("ReadDirError", log::String("file_path", child));
        return std::nullopt;
      }
      // The child names the target itself, so its transfer reads the
      // linked content and a linked folder is listed where it lies.
      localPath = std::move(target->first);
      info = std::move(target->second);
    }
    // Symbolic links are skipped, not followed, so they cannot lead the scan in circles. The
    // hidden and temporary tests look at `child`, the entry in the scanned folder; for a shell
    // link that is the link's own path, not its target's.
    if (S_ISLNK(info->Mode) || fs::IsUnderHiddenPath(child) || fs::IsTempFilePath(child)) return std::nullopt;
    if (!info->IsDir && !S_ISREG(info->Mode)) {
      // A pipe, socket or device has no content to upload, and opening a
      // pipe would hold the file worker until a writer appears.
      deps_.Logger.Warnf("SkipSpecialFile", log::String("TaskID", task_.TaskID), log::String("file_path", child));
      return std::nullopt;
    }
    worker::TaskPtr item;
    clienterror::Error err;
    if (info->IsDir) {
      auto sub = UploadSubScan(task_, std::move(localPath));
      err = deps_.ScanDao->InsertScanTask(ctx_, *sub);
      item = std::make_shared<UploadScanTaskItem>(sub);
    } else {
      auto file = UploadFileChild(task_, *info, std::move(localPath));
      // Uses the task's path and not `name`: for a shell link this is the target, so the type
      // follows the linked file's extension and not ".lnk".
      file->CloudContentType = ContentType(file->LocalPath);
      if (deps_.Policy) deps_.Policy->InitTransferTask(ctx_, *file);
      err = deps_.TaskDao->InsertTransferTask(ctx_, *file);
      item = std::make_shared<worker::TransferTaskItem>(file);
    }
    const auto outcome = OutcomeOf(err);
    // A repeat already has its row and is not handed over a second time by this scan; a failed
    // insert has no row a worker could claim.
    if (outcome == ChildOutcome::kNew) push_(item);
    if (outcome == ChildOutcome::kFailed) {
      LogError("InsertDaoFailed", log::String("file_path", name), log::Error(err));
    }
    return outcome;
  }

  // The target of a shell link and its status (links followed).
  std::optional<std::pair<std::string, fs::FileInfo>> ResolveShellLink(const std::string& path) const {
    auto link = scanutil::ReadShellLinkFile(path);
    // Every refusal in this method is an empty result, which Entry logs and skips: an unreadable
    // link, one without a local path, a missing target, or a folder that would loop.
    if (!link || link->LocalBasePath.empty()) return std::nullopt;
    auto info = fs::Stat(link->LocalBasePath);
    if (!info) return std::nullopt;
    // Tested before Enter, so a refused target takes no place in the upload's set. It also works
    // when no LinkedFolders is supplied.
    if (info->IsDir && LinksBackUp(link->LocalBasePath)) return std::nullopt;
    // Catches loops that LinksBackUp cannot see. Say root /a links to /b and /b links to /a: while
    // /b is scanned, /a does not contain it, but /a was entered as the root, so the second link is
    // refused. Linked files need no entry because they are not expanded.
    if (info->IsDir && deps_.Links) {
      if (auto err = deps_.Links->Enter(RootTaskID(task_), fs::RealPath(link->LocalBasePath))) {
        LogError("ShellLinkLoop", log::String("file_path", path), log::String("target", link->LocalBasePath),
                 log::Error(err));
        return std::nullopt;
      }
    }
    return std::make_pair(link->LocalBasePath, std::move(*info));
  }

  // A linked folder that holds the folder being scanned would be expanded
  // into itself level after level without end.
  bool LinksBackUp(const std::string& target) const {
    const std::string linked = fs::RealPath(target);
    const std::string here = fs::RealPath(task_.LocalPath);
    // A path that does not resolve counts as a loop, since containment cannot be ruled out for it.
    if (linked.empty() || here.empty()) return true;
    // The added slash compares whole components: /home/a holds /home/a/b but not /home/ab. The
    // root directory needs its own test because appending a slash gives "//", which no resolved
    // path starts with.
    return linked == here || linked == "/" || here.starts_with(linked + "/");
  }

  std::string ContentType(const std::string& path) const {
    std::string type = scanutil::ContentTypeFromExtension(path);
    // The extension decides when it is known; detection is only the fallback. If that fails too,
    // the type stays empty and the file is still uploaded.
    if (!type.empty()) return type;
    auto mime = deps_.DetectMime ? deps_.DetectMime(path) : scanutil::DetectMimeType(path);
    if (mime) return std::move(*mime);
    deps_.Logger.Warnf("DetectFileFailed", log::String("TaskID", task_.TaskID), log::String("Path", path),
                       log::Error(mime.error()));
    return {};
  }

  const runtime::Context& ctx_;
  const UploadScanDeps& deps_;
  model::UploadScanTask& task_;
  const SubTaskFunc& push_;
  const ScanErrorReport& report_;
};

// The worker a process function reports through; set once the worker is
// built, before it starts.
using ScanWorkerCell = std::shared_ptr<worker::BaseWorker*>;

// The returned function shares ownership of the cell and reads it at call time, so it may be made
// before the cell is filled. An error reported while the cell is still null is dropped.
ScanErrorReport ReportThrough(const ScanWorkerCell& cell) {
  return [cell](const clienterror::Error& err) {
    if (*cell) (*cell)->ProcessErrr(err);
  };
}

}  // namespace

void LinkedFolders::EnterRoot(const std::string& uploadId, const std::string& realPath) {
  // An empty path names no folder and is not recorded; Enter refuses empty paths by itself.
  if (realPath.empty()) return;
  std::lock_guard lk(mu_);
  entered_[uploadId].insert(realPath);
}

// Admits a linked folder once per upload, whichever scan meets it. Lookup and insert happen under
// one lock, so of two scans that reach the same folder at the same time only one is let in; a
// second link to a folder already entered is refused as well.
clienterror::Error LinkedFolders::Enter(const std::string& uploadId, const std::string& realPath) {
  std::lock_guard lk(mu_);
  auto& seen = entered_[uploadId];
  if (realPath.empty() || seen.count(realPath) > 0) {
    return clienterror::New(ErrShellLinkLoop, "a shell link leads back into a folder this upload already holds");
  }
  // The root recorded by EnterRoot counts too, so with a root in the set one fewer linked folder
  // fits than kMaxPerUpload says.
  if (seen.size() >= kMaxPerUpload) {
    return clienterror::New(ErrShellLinkLoop, "a chain of shell links to folders is longer than an upload may follow");
  }
  seen.insert(realPath);
  return nullptr;
}

// Two stages: the name must be acceptable on its own, and the joined path must still lie below the
// folder. Both failures carry ErrUnsafeCloudName, which the download run answers by skipping the
// entry.
clienterror::Result<std::string> LocalChildPath(const std::string& folder, std::string_view name) {
  if (!runtime::IsSafeName(name)) {
    return std::unexpected(
        clienterror::New(ErrUnsafeCloudName, "cloud name cannot name a local item", "Name", std::string(name)));
  }
  std::string path = runtime::JoinPath(folder, name);
  std::string prefix = runtime::CleanPath(folder);
  // The trailing slash keeps siblings out: for folder /data/a, the path /data/ab starts with
  // "/data/a" but not with "/data/a/". The root already ends in a slash and must not get a second.
  if (prefix != "/") prefix.push_back('/');
  if (prefix == "./") prefix.clear();  // a relative folder: the child must not climb
  // With folder "." the prefix has become empty and matches anything, so the two tests for a
  // leading ".." do the work there. The size test refuses a path that adds nothing to the folder.
  if (!path.starts_with(prefix) || path.size() == prefix.size() || path.starts_with("../") || path == "..") {
    return std::unexpected(
        clienterror::New(ErrUnsafeCloudName, "target leaves the scanned folder", "Name", std::string(name)));
  }
  return path;
}

void ProcessDownloadScan(const runtime::Context& ctx, const DownloadScanDeps& deps, model::DownloadScanTask& task,
                         const SubTaskFunc& pushSubTask, const ScanErrorReport& report) {
  // The span needs a named object: an unnamed temporary would be destroyed, and the span ended,
  // before the run began.
  ScanRunSpan span(ctx, "DownloadScanWorker.Process", task.TaskID, task.ParentTaskID);
  DownloadScanRun(ctx, deps, task, pushSubTask, report).Run();
}

void ProcessUploadScan(const runtime::Context& ctx, const UploadScanDeps& deps, model::UploadScanTask& task,
                       const SubTaskFunc& pushSubTask, const ScanErrorReport& report) {
  ScanRunSpan span(ctx, "UploadScanWorker.Process", task.TaskID, task.ParentTaskID);
  UploadScanRun(ctx, deps, task, pushSubTask, report).Run();
}

std::shared_ptr<worker::BaseWorker> NewDownloadScanWorker(const runtime::Context& poolCtx,
                                                          worker::HandOffQueuePtr queue, DownloadScanDeps deps,
                                                          SubTaskFunc pushSubTask) {
  // The cell holds a raw pointer on purpose of ownership: the worker owns the process function,
  // which owns the cell, so a shared pointer in it would close a cycle and keep the worker alive
  // forever.
  auto cell = std::make_shared<worker::BaseWorker*>(nullptr);
  // Logger and bus are copied out first because `deps` is moved into the lambda below, while the
  // worker's constructor still needs both.
  auto logger = deps.Logger;
  auto bus = deps.Bus;
  auto process = [cell, deps = std::move(deps), push = std::move(pushSubTask)](const runtime::Context& ctx,
                                                                               const worker::TaskPtr& item) {
    // The queue carries the general task type, so the item is checked here. A null item also gives
    // a null cast, which is why the log line tests `item` before asking for its id.
    auto* scan = dynamic_cast<DownloadScanTaskItem*>(item.get());
    if (!scan) {
      deps.Logger.Errorf("InvalidTaskType", log::String("TaskID", item ? item->GetTaskID() : ""));
      return;
    }
    ProcessDownloadScan(ctx, deps, *scan->Get(), push, ReportThrough(cell));
  };
  auto w = std::make_shared<worker::BaseWorker>(poolCtx, std::move(queue), std::move(process), std::move(bus),
                                                "downloadScan", logger);
  *cell = w.get();
  return w;
}

std::shared_ptr<worker::BaseWorker> NewUploadScanWorker(const runtime::Context& poolCtx, worker::HandOffQueuePtr queue,
                                                        UploadScanDeps deps, SubTaskFunc pushSubTask) {
  auto cell = std::make_shared<worker::BaseWorker*>(nullptr);
  auto logger = deps.Logger;
  auto bus = deps.Bus;
  // The dependencies and the push function move into the lambda and live as long as it does, so
  // the references that UploadScanRun takes to them hold for the whole run.
  auto process = [cell, deps = std::move(deps), push = std::move(pushSubTask)](const runtime::Context& ctx,
                                                                               const worker::TaskPtr& item) {
    auto* scan = dynamic_cast<UploadScanTaskItem*>(item.get());
    if (!scan) {
      deps.Logger.Errorf("InvalidTaskType", log::String("TaskID", item ? item->GetTaskID() : ""));
      return;
    }
    ProcessUploadScan(ctx, deps, *scan->Get(), push, ReportThrough(cell));
  };
  auto w = std::make_shared<worker::BaseWorker>(poolCtx, std::move(queue), std::move(process), std::move(bus),
                                                "uploadScan", logger);
  *cell = w.get();
  return w;
}

}  // namespace sylvane::datatransfer::taskmanager
