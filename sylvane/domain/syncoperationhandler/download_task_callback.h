#pragma once

// Writes the outcome of a download into the mapping's snapshots: the local
// entry of the temporary file while it is written, the final file's entry
// at completion (its inode is the temporary file's: the rename keeps it)
// and the cloud entry marked synchronised, then a done event for the next
// turn and the history row. The handler is asked before a missing folder of
// the target is made and before the final rename. Writes over an entry read
// before are guarded by what was read, so a newer change is never
// overwritten. Between the rename and that record the download is marked
// landing (the handlers' shared mark), and an edit whose record came first
// is linked to the revision that came down. Runs on the task manager's
// threads, many tasks at once; keeps no state; failures are logged and the
// next steps still run.

#include <functional>
#include <memory>
#include <string>

#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/transfer_task_callback.h"

namespace sylvane::syncoperationhandler {

class DownloadTaskCallback final : public TransferTaskCallback<entity::LocalSnapshotEntry> {
 public:
  // Readies the target of a download before its final rename (the download
  // handler's checks that keep a local change); empty: nothing to ready.
  // The task's temporary file is whole, about to take its LocalPath.
  using PrepareTarget = std::function<clienterror::Error(const runtime::Context&, const TransferReport& task)>;

  // Says whether a missing folder of a download's target may be made (the
  // download handler's check); empty: it may.
  using CheckFolder = std::function<clienterror::Error(const runtime::Context&, const TransferReport& task)>;

  explicit DownloadTaskCallback(BaseOperationHandler& handler, PrepareTarget prepare = {}, CheckFolder checkFolder = {})
      : TransferTaskCallback(handler), prepare_(std::move(prepare)), checkFolder_(std::move(checkFolder)) {}

  void OnFileCreated(const TransferReport& task) override;
  void OnTaskComplete(const TransferReport& task) override;
  clienterror::Error OnBeforeRename(const TransferReport& task) override;
  clienterror::Error OnBeforeMakeFolder(const TransferReport& task) override;
  void OnWorkingFileMissing(const TransferReport& task) override { ForgetMovedWork(task); }

  // The local entry a task stands for, in the state its task's state gives.
  static std::shared_ptr<entity::LocalSnapshotEntry> GetEntryByTask(const TransferReport& task);

 private:
  using LocalPtr = std::shared_ptr<entity::LocalSnapshotEntry>;
  clienterror::Error AddLocalEntry(const runtime::Context& ctx, const std::string& parentPath, const LocalPtr& entry);
  clienterror::Error UpdateLocalEntry(const runtime::Context& ctx, const std::string& path, const LocalPtr& entry);
  clienterror::Error UpdateRemoteEntry(const runtime::Context& ctx, const TransferReport& task);
  // Where the landed file of `task` stands: its own path, or where a local
  // rename of a folder above it, recorded before the completion, took it
  // (the file found there on the task's inode). The local records go there;
  // the cloud record stays at the path until the folder's move goes up.
  std::string LandedPath(const TransferReport& task) const;
  // The cloud's hash of the revision the task brought down, from its cloud
  // record ("" when the record names another file or revision). The local
  // record keeps it: a rename leaves it there, and the final check of a
  // later download of the same file tells the synced bytes by it.
  std::string CloudHashOf(const runtime::Context& ctx, const TransferReport& task);
  // The file at `path` was written after the download landed there and its
  // report was handled before this completion: its record, newer than
  // `landed` and linked to no cloud file, takes the link to the revision
  // that came down, so that it goes up as that file's edit (unlinked, it
  // would meet the cloud file as a stranger's and step aside). True when
  // linked.
  bool LinkEditSinceLanding(const runtime::Context& ctx, const std::string& path,
                            const entity::LocalSnapshotEntry& landed, const TransferReport& task);
  LocalPtr EntryOf(const TransferReport& task) const override { return GetEntryByTask(task); }
  void RecordFailure(const TransferReport& task, const LocalPtr& entry) override;
  // A download of a file the cloud has no longer (trashed, or its revision
  // gone) into a place holding nothing: the cloud record it was planned
  // from goes. Planned from a report older than the trash (a retry kept
  // over a restart), it would stand for good with nothing here, and no
  // later report would clear it.
  void DropRecordOfAGoneCloudFile(const TransferReport& task);
  // The working file of `task` (its inode) and its record, both moved
  // along with a folder renamed since the file was made: the task only
  // ever looks for it under its own path, so there it would stay for good.
  void ForgetMovedWork(const TransferReport& task) override;
  void Warn(std::string_view what, const clienterror::Error& e, const TransferReport& task);

  PrepareTarget prepare_;
  CheckFolder checkFolder_;
};

}  // namespace sylvane::syncoperationhandler
