#pragma once

// Writes the outcome of an upload into the mapping's snapshots: the cloud
// file's entry in the remote snapshot, the cloud ids in the local entry,
// then a done event for the next turn and the history row. Every write of
// an entry read before is guarded by what was read, so a change made in
// between by an event handler or another task is never overwritten. Runs
// on the task manager's threads, many tasks at once; keeps no state and
// reports nothing back: failures are logged and the next steps still run.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/transfer_task_callback.h"

namespace sylvane::syncoperationhandler {

class UploadTaskCallback final : public TransferTaskCallback<entity::RemoteSnapshotEntry> {
 public:
  explicit UploadTaskCallback(BaseOperationHandler& handler) : TransferTaskCallback(handler) {}

  void OnFileCreated(const TransferReport& task) override;
  void OnTaskBegin(const TransferReport& task) override;
  void OnTaskComplete(const TransferReport& task) override;

  // The remote entry a task stands for, in the state its task's state gives.
  static std::shared_ptr<entity::RemoteSnapshotEntry> GetEntryByTask(const TransferReport& task);

 private:
  // A new file's upload found the name taken; true when it turned out the
  // same file and was recorded as uploaded.
  bool SettleRefusedUpload(const TransferReport& task);
  // The file holding the name is one of this size that another device is
  // still uploading (no content hash yet): whether the two are the same
  // bytes can be told only once it is up, so this upload is tried again a
  // little later instead of keeping both. True when it was handed to the
  // retry; an upload that stays without a hash for long is another file.
  // Only for a file that goes up as new: one unlinked, or linked to another
  // cloud file than the holder (one gone meanwhile).
  bool UploadAgainOnceTheHolderIsUp(const runtime::Context& ctx, const TransferReport& task, const CloudFile& holder);
  static constexpr std::chrono::minutes kHashlessHolderLimit{30};
  static constexpr std::chrono::seconds kHolderPollMin{2};
  static constexpr std::chrono::seconds kHolderPollMax{60};
  // A new revision refused because the cloud file holds another revision
  // than the one it was made on (another device's edit came first): both
  // are kept, the local bytes under the conflict name, the cloud's brought
  // down to the name. False when the refusal is left to the failure's
  // record (the local file is no longer the one sent, the cloud is out of
  // reach).
  bool SettleFailure(const TransferReport& task) override;
  clienterror::Error AddRemoteEntry(const runtime::Context& ctx, const std::string& parentPath,
                                    const std::shared_ptr<entity::RemoteSnapshotEntry>& entry);
  // The cloud records hold a folder at `path` (the root counts), the one
  // with the cloud id `id` when that is given.
  bool CloudListsFolder(const runtime::Context& ctx, const std::string& path, const std::string& id);
  // The uploaded file's record, under the folder it went up to when the
  // cloud records still list that folder; none (logged) when they do not.
  clienterror::Error AddRemoteEntryInListedFolder(const runtime::Context& ctx, const TransferReport& task,
                                                  const std::shared_ptr<entity::RemoteSnapshotEntry>& entry);
  // The path of the local entry it linked (the user may have moved it).
  clienterror::Result<std::string> UpdateLocalEntry(const runtime::Context& ctx, const TransferReport& task);
  clienterror::Error UpdateRemoteEntry(const runtime::Context& ctx, const std::string& path,
                                       const std::shared_ptr<entity::RemoteSnapshotEntry>& entry);
  // Writes `entry` over the task's record where a rename that followed the
  // upload put it, keeping that place; nothing when the record is still at
  // the task's own path or nowhere.
  std::optional<clienterror::Error> UpdateFollowedRecord(const runtime::Context& ctx, const TransferReport& task,
                                                         std::shared_ptr<entity::RemoteSnapshotEntry> entry);
  // A completion whose answer names another folder or name than `entry`,
  // just recorded, reports that place to the cloud side as the feed would.
  void ReportCompletedPlace(const TransferReport& task, const std::shared_ptr<entity::RemoteSnapshotEntry>& entry);
  // Whether the cloud folder `folder` lies below the mapping's cloud root,
  // asked of the cloud folder by folder; an error when that cannot be told.
  clienterror::Result<bool> CloudFolderInTheTree(const std::string& driveID, std::string folder);
  EntryPtr EntryOf(const TransferReport& task) const override { return GetEntryByTask(task); }
  void RecordFailure(const TransferReport& task, const EntryPtr& entry) override;
};

}  // namespace sylvane::syncoperationhandler
