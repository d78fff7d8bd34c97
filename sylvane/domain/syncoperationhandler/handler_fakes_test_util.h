/*
 * Keeps its state in memory, except for recycling, which renames real files. A test fills the
 * public fields, lets a handler call the fakes, then reads copies of the logs through accessors
 * such as Events(), Calls() and Rows(). Logs are guarded by a mutex per object that is not
 * recursive, so test hooks run while it is released and may call back into the same fake. Failing
 * calls are treated in two ways: the queue, the task manager and the history log what they
 * accepted, while the drive fake and the recycle bin log the attempt before deciding its outcome.
 */
#pragma once

// Recording fakes of what the operation handlers call: the done and retry
// queues, the task manager, the drive facade, the history and the Trash
// (a folder the fake renames items into). All are thread-safe; each keeps
// what it was asked and fails with the error the test sets.

#include <functional>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/runtime/path.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/repo/history_repo.h"
#include "sylvane/domain/repo/recycle_bin.h"
#include "sylvane/domain/syncoperationhandler/neighbours.h"

namespace sylvane::syncoperationhandler::handlertest {

// Pushed events go into a vector for inspection and are not forwarded to the channel, so a reader
// of GetPopChan() receives nothing from Push().
class RecordingQueue final : public fseventqueue::EventQueue {
 public:
  void Close() override {}
  runtime::Channel<Ptr> GetPopChan() override { return ch_; }
  std::int64_t Length() const override {
    std::lock_guard l(mu_);
    return static_cast<std::int64_t>(events_.size());
  }
  clienterror::Error Push(Ptr e) override {
    // The hook comes before the lock so that it can call Events() or Length() without deadlocking,
    // and before the failure check so that it also runs for a push that is refused.
    if (onPush) onPush();
    std::lock_guard l(mu_);
    if (fail) return fail;
    events_.push_back(std::move(e));
    return {};
  }
  void SetAbnormalStopCallback(fseventqueue::AbnormalStopFunc) override {}
  // Hands out a copy of the list, so a test can walk it while handler threads go on pushing.
  std::vector<Ptr> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  clienterror::Error fail;
  std::function<void()> onPush;  // set before the handler runs

 private:
  mutable std::mutex mu_;
  std::vector<Ptr> events_;
  runtime::Channel<Ptr> ch_{1};
};

// Decides whether an upload is still live by comparing its logs of uploads and cancels, instead of
// keeping a state per task.
class FakeTaskManager final : public OperationTaskManager {
 public:
  // Unlike uploads, downloads have no duplicate check: the same request sent twice is recorded
  // twice.
  clienterror::Error CreateDownloadTransferTask(const runtime::Context&, const DownloadTaskRequest& t) override {
    std::lock_guard l(mu_);
    if (failCreate) return failCreate;
    created_.push_back(t);
    return {};
  }
  clienterror::Error CreateUploadTransferTask(const runtime::Context&, const UploadTaskRequest& t) override {
    std::lock_guard l(mu_);
    if (failCreate) return failCreate;
    // A second upload under a task ID is refused while the earlier one is live, and accepted once
    // that one has been cancelled. The refused request is not recorded.
    for (const auto& u : uploads_)
      if (u.TaskID() == t.TaskID() && !uploadCancelled(u.TaskID()))
        return clienterror::New(ErrorTaskAlreadyExisted, "task exists");
    uploads_.push_back(t);
    return {};
  }
  clienterror::Error ReplaceUploadTransferTask(const runtime::Context&, const UploadTaskRequest& t) override {
    std::lock_guard l(mu_);
    if (failCreate) return failCreate;
    // The replaced upload counts as cancelled, which keeps the tally in uploadCancelled() right:
    // create then replace gives two uploads and one cancel, so the task is still live and a
    // further create is refused.
    cancelled_.emplace_back(components::TransferAction::Upload, t.TaskID());
    uploads_.push_back(t);
    return {};
  }
  clienterror::Error CancelTransferTask(const runtime::Context&, components::TransferAction a,
                                        const std::string& id) override {
    std::lock_guard l(mu_);
    // A cancel that fails is not recorded, so the upload stays live for the duplicate check.
    if (failCancel) return failCancel;
    cancelled_.emplace_back(a, id);
    return {};
  }
  void RegisterUploadCallback(OperationTransferCallbackPtr cb) override {
    std::lock_guard l(mu_);
    callbacks_.push_back(std::move(cb));
  }
  void UnRegisterUploadCallback(const OperationTransferCallbackPtr& cb) override {
    std::lock_guard l(mu_);
    // Removes all entries equal to cb, so a callback registered twice is gone after one call; an
    // unknown callback is ignored.
    std::erase(callbacks_, cb);
  }
  std::vector<UploadTaskRequest> Uploads() const {
    std::lock_guard l(mu_);
    return uploads_;
  }
  void RegisterDownloadCallback(OperationTransferCallbackPtr cb) override {
    std::lock_guard l(mu_);
    downloadCallbacks_.push_back(std::move(cb));
  }
  void UnRegisterDownloadCallback(const OperationTransferCallbackPtr& cb) override {
    std::lock_guard l(mu_);
    std::erase(downloadCallbacks_, cb);
  }
  std::size_t DownloadCallbackCount() const {
    std::lock_guard l(mu_);
    return downloadCallbacks_.size();
  }
  // Lets a test check that a handler has unregistered what it registered; the count should then be
  // back where it started.
  std::size_t CallbackCount() const {
    std::lock_guard l(mu_);
    return callbacks_.size();
  }
  clienterror::Error failCancel;
  std::vector<DownloadTaskRequest> Created() const {
    std::lock_guard l(mu_);
    return created_;
  }
  std::vector<std::pair<components::TransferAction, std::string>> Cancelled() const {
    std::lock_guard l(mu_);
    return cancelled_;
  }
  // Shared by download creation, upload creation and upload replacement; it is tested before
  // anything is recorded.
  clienterror::Error failCreate;

 private:
  mutable std::mutex mu_;
  std::vector<DownloadTaskRequest> created_;
  std::vector<std::pair<components::TransferAction, std::string>> cancelled_;
  std::vector<UploadTaskRequest> uploads_;
  std::vector<OperationTransferCallbackPtr> callbacks_;
  std::vector<OperationTransferCallbackPtr> downloadCallbacks_;
  // The caller must already hold mu_; locking here again would deadlock. Uploads and cancels are
  // counted rather than searched for because an ID can be reused: after create, cancel, create
  // there are two uploads and one cancel, so the newest upload is live.
  bool uploadCancelled(const std::string& id) const {
    std::size_t created = 0, cancelled = 0;
    for (const auto& u : uploads_) created += u.TaskID() == id;
    for (const auto& c : cancelled_) cancelled += c.second == id;
    return cancelled >= created;
  }
};

// Answers from tables the test fills in. Most calls also leave a line of text in Calls(), whose
// order shows how a handler sequenced its requests.
class FakeVesk final : public OperationVesk {
 public:
  struct Rename {
    std::string driveID, fileID, newName;
  };
  clienterror::Error Rename(const runtime::Context&, const std::string& driveID, const std::string& fileID,
                            const std::string& newName) override {
    // Has to precede the lock, since the hook may change this fake or call it.
    RunOnce(beforeRename);
    std::lock_guard l(mu_);
    renames_.push_back({driveID, fileID, newName});
    // A successful rename frees the name the file stood at, so the next CreateDir with that name
    // makes a folder instead of meeting the file. A failed rename leaves the file in place.
    if (!fail) std::erase_if(filesAtNames, [&](const auto& kv) { return kv.second.FileID == fileID; });
    return fail;
  }
  // Logs to both Renames() and Calls(), whereas Rename() logs to Renames() alone. Renaming "f1" to
  // "a.txt" with empty tables logs "Rename f1 a.txt" and answers parent "parent-of-f1" and
  // revision "rev-f1".
  clienterror::Result<CloudFile> RenameFile(const runtime::Context&, const std::string& driveID,
                                            const std::string& fileID, const std::string& newName) override {
    std::lock_guard l(mu_);
    renames_.push_back({driveID, fileID, newName});
    calls_.push_back("Rename " + fileID + " " + newName);
    if (fail) return std::unexpected(fail);
    if (takenNames.contains(newName)) return std::unexpected(vesk::veskerror::ErrAlreadyExists);
    const auto found = renameParents.find(fileID);
    const std::string parent = found != renameParents.end() ? found->second : "parent-of-" + fileID;
    return CloudFile{driveID, parent, fileID, newName, "rev-" + fileID, "file", kUpdatedAt, "", 0};
  }
  clienterror::Result<CreatedDir> CreateDir(const runtime::Context&, const std::string& driveID,
                                            const std::string& parentFileID, const std::string& name,
                                            const CreateDirOptions& opts) override {
    // The answer is worked out in a lambda so that its lock is released before afterCreateDir
    // runs. Sources are tried in order: queued failure, fixed answer, file standing at the name,
    // new folder.
    auto answer = [&]() -> clienterror::Result<CreatedDir> {
      std::lock_guard l(mu_);
      calls_.push_back("CreateDir " + parentFileID + " " + name);
      dirOptions_.push_back(opts);
      // One entry is used up per call, and an empty one falls through to the later sources. With
      // {empty, error} the first call succeeds and the second fails.
      if (!createDirFailures.empty()) {
        auto e = createDirFailures.front();
        createDirFailures.erase(createDirFailures.begin());
        if (e) return std::unexpected(e);
      }
      if (createDirAnswer) {
        auto a = *createDirAnswer;
        return a;
      }
      // The lookup goes by name alone, whatever the parent folder.
      if (const auto at = filesAtNames.find(name); at != filesAtNames.end()) return at->second;
      // The counter advances just when a folder is really made, so on a new fake the first "docs"
      // gets "id-1-docs" and a second one "id-2-docs".
      CreatedDir d{driveID,  parentFileID, "id-" + std::to_string(++nextID_) + "-" + name, name, "rev-1",
                   "folder", false};
      return d;
    }();
    RunOnce(afterCreateDir);
    return answer;
  }
  clienterror::Error Move(const runtime::Context&, const std::string&, const std::string& fileID,
                          const std::string& toParentFileID, const std::string& newName) override {
    std::lock_guard l(mu_);
    calls_.push_back("Move " + fileID + " " + toParentFileID + " " + newName);
    return failMove;
  }
  clienterror::Error Trash(const runtime::Context&, const std::string&, const std::string& fileID,
                           const TrashOptions& opts) override {
    std::lock_guard l(mu_);
    calls_.push_back("Trash " + fileID + " " + (opts.CheckFolderEmpty ? "check" : "nocheck") + " " + opts.RevisionID);
    // The edit must reach heads before the revision check below. If the caller names "rev-1" and
    // the pending edit carries "rev-2", this trash fails its precondition. The edit is then used
    // up, so a retry naming "rev-2" gets past the check.
    if (const auto e = editBeforeTrash.find(fileID); e != editBeforeTrash.end()) {
      heads[fileID] = e->second;
      editBeforeTrash.erase(e);
    }
    // The service trashes only the revision the caller names.
    if (const auto h = heads.find(fileID);
        h != heads.end() && !opts.RevisionID.empty() && opts.RevisionID != h->second.RevisionID)
      return vesk::veskerror::ErrPreconditionFailed;
    return failTrash;
  }
  clienterror::Result<CloudFile> GetFile(const runtime::Context&, const std::string& driveID, const std::string& fileID,
                                         const std::string& revisionID) override {
    std::lock_guard l(mu_);
    calls_.push_back("GetFile " + fileID);
    if (failGetFile) return std::unexpected(failGetFile);
    CloudFile f{driveID, "", fileID, getFileName, revisionID, "file", kUpdatedAt, "", 0};
    // An entry in heads replaces the whole default answer, including the revision the caller asked
    // for.
    if (const auto h = heads.find(fileID); h != heads.end()) f = h->second;
    return f;
  }
  clienterror::Result<std::map<std::string, bool>> BatchGetFileNotFound(const runtime::Context&,
                                                                        const std::vector<std::string>& ids,
                                                                        const std::vector<std::string>&,
                                                                        const std::vector<std::string>&,
                                                                        const std::vector<std::string>&) override {
    std::lock_guard l(mu_);
    std::string joined;
    for (const auto& id : ids) joined += " " + id;
    calls_.push_back("BatchGetFile" + joined);
    if (failBatch) return std::unexpected(failBatch);
    std::map<std::string, bool> out;
    // True means missing. Each requested id gets an entry, so a caller can look up any id it sent;
    // repeated ids share one.
    for (const auto& id : ids) out[id] = gone.contains(id);
    return out;
  }
  // The same pair FakeUserSettings answers to; change both together.
  CloudUser GetUserInfo() const override { return {"dom", "usr"}; }

  // The struct keyword is needed because the method Rename hides the type of the same name inside
  // this class.
  std::vector<struct Rename> Renames() const {
    std::lock_guard l(mu_);
    return renames_;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<CreateDirOptions> DirOptions() const {
    std::lock_guard l(mu_);
    return dirOptions_;
  }
  static constexpr const char* kUpdatedAt = "2026-03-04T05:06:07.089Z";
  clienterror::Error fail;
  // Set before the handler runs.
  std::vector<clienterror::Error> createDirFailures;  // consumed one per CreateDir; empty error: success
  std::optional<CreatedDir> createDirAnswer;
  clienterror::Error failMove, failTrash, failGetFile, failBatch;
  std::string getFileName;
  // What GetFile answers for a file id as its current state (else the
  // asked revision, no content hash, no parent, the name getFileName).
  std::map<std::string, CloudFile> heads;
  // An edit that lands in the cloud just before the file's next trash.
  std::map<std::string, CloudFile> editBeforeTrash;
  std::set<std::string> gone;  // ids the batch lookup reports missing
  // The folder a rename answer names per file id; "parent-of-<id>" otherwise.
  std::map<std::string, std::string> renameParents;
  // Names another cloud item holds: a rename onto one is refused.
  std::set<std::string> takenNames;
  // Cloud files standing at names: a folder made there meets the file (its
  // answer), until a rename of the file takes it away.
  std::map<std::string, CreatedDir> filesAtNames;
  // Each runs once, outside the fake's lock, with the call's answer already
  // settled: what another thread does between a caller's look and its act.
  std::function<void()> afterCreateDir, beforeRename;

 private:
  // Swapping the hook out under the lock means that one caller gets it even when several arrive
  // together, and that a hook calling the same method again does not start itself anew. It runs
  // after the lock is released.
  void RunOnce(std::function<void()>& hook) {
    std::function<void()> run;
    {
      std::lock_guard l(mu_);
      run.swap(hook);
    }
    if (run) run();
  }
  mutable std::mutex mu_;
  std::vector<struct Rename> renames_;
  std::vector<std::string> calls_;
  std::vector<CreateDirOptions> dirOptions_;
  int nextID_ = 0;
};

// Answers only for the user that FakeVesk reports and gives an empty string for others, so a
// handler passing the wrong domain or user shows up in a test. The fields are read without a lock;
// set them before handler threads start.
class FakeUserSettings final : public UserSettings {
 public:
  std::string GetUserMeta(const std::string& d, const std::string& u) override {
    return d == "dom" && u == "usr" ? meta : "";
  }
  std::string GetUserTags(const std::string& d, const std::string& u) override {
    return d == "dom" && u == "usr" ? tags : "";
  }
  std::string meta, tags;
};

class FakeHistoryRepo final : public repo::HistoryRepo {
 public:
  // Clearing and deleting report success but leave the rows alone, so a test still sees all that
  // was inserted.
  clienterror::Error ClearHistory(const runtime::Context&, const repo::ClearOption&) override { return {}; }
  clienterror::Error Close(const runtime::Context&) override { return {}; }
  clienterror::Error DeleteHistory(const runtime::Context&, std::uint32_t) override { return {}; }
  std::int64_t GetHistoryCount(const runtime::Context&) override {
    std::lock_guard l(mu_);
    return static_cast<std::int64_t>(rows_.size());
  }
  clienterror::Result<entity::HistoryEntry> InsertHistory(const runtime::Context&, entity::HistoryEntry e) override {
    std::lock_guard l(mu_);
    if (fail) return std::unexpected(fail);
    // IDs follow the row count: the first row gets 1, the next 2. They stay unique because rows
    // are never removed.
    e.ID = static_cast<std::uint32_t>(rows_.size() + 1);
    rows_.push_back(e);
    return e;
  }
  clienterror::Result<std::vector<entity::HistoryEntry>> ListHistory(const runtime::Context&,
                                                                     const repo::ListHistoryOption&) override {
    // Rows() takes the lock itself, so it must not be held here. The list options are ignored and
    // all rows come back.
    return Rows();
  }
  std::vector<entity::HistoryEntry> Rows() const {
    std::lock_guard l(mu_);
    return rows_;
  }
  clienterror::Error fail;

 private:
  mutable std::mutex mu_;
  std::vector<entity::HistoryEntry> rows_;
};

// Renames recycled items into `trashDir` under a running number.
class FolderRecycleBin final : public repo::RecycleBin {
 public:
  explicit FolderRecycleBin(std::string trashDir) : dir_(std::move(trashDir)) {}
  clienterror::Error Empty() override { return repo::ErrRecycleBinNotImplemented; }
  clienterror::Error Remove(const std::string&) override { return repo::ErrRecycleBinNotImplemented; }
  clienterror::Error Restore(const std::string&) override { return repo::ErrRecycleBinNotImplemented; }
  clienterror::Error Recycle(const std::string& path) override {
    std::lock_guard l(mu_);
    // Recorded before the checks, so a failed attempt also appears in Recycled() and uses up a
    // number.
    recycled_.push_back(path);
    if (dir_.empty() || dir_.front() != '/')
      return clienterror::New(repo::ErrRecycleBinUnknownError, "the fake's folder must be absolute");
    struct stat st {};
    // lstat does not follow links, so a symlink is itself recycled, even when its target is gone.
    if (::lstat(path.c_str(), &st) != 0) return clienterror::New(repo::ErrRecycleBinNoSuchFile, "");
    ::mkdir(dir_.c_str(), 0700);
    // The number keeps equal base names apart: "/a/x.txt" then "/b/x.txt" become "1-x.txt" and
    // "2-x.txt". The mkdir result is not checked because the folder normally exists after the
    // first call; if it could not be made, the rename below fails and reports it.
    const std::string to = runtime::JoinPath(dir_, std::to_string(recycled_.size()) + "-" + runtime::BaseName(path));
    // A rename cannot cross file systems, so the trash folder has to be on the same one as the
    // recycled item.
    if (std::rename(path.c_str(), to.c_str()) != 0) return clienterror::New(repo::ErrRecycleBinUnknownError, "");
    return {};
  }
  std::vector<std::string> Recycled() const {
    std::lock_guard l(mu_);
    return recycled_;
  }

 private:
  std::string dir_;
  mutable std::mutex mu_;
  std::vector<std::string> recycled_;
};

}  // namespace sylvane::syncoperationhandler::handlertest
