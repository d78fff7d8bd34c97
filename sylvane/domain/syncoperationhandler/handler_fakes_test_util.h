#pragma once

// Recording fakes of what the operation handlers call: the done and retry
// queues, the task manager, the drive facade, the history and the Trash
// (a folder the fake renames items into). All are thread-safe; each keeps
// what it was asked and fails with the error the test sets.

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/repo/history_repo.h"
#include "sylvane/domain/repo/recycle_bin.h"
#include "sylvane/domain/syncoperationhandler/neighbours.h"

namespace sylvane::syncoperationhandler::handlertest {

class RecordingQueue final : public fseventqueue::EventQueue {
 public:
  void Close() override {}
  runtime::Channel<Ptr> GetPopChan() override { return ch_; }
  std::int64_t Length() const override {
    std::lock_guard l(mu_);
    return static_cast<std::int64_t>(events_.size());
  }
  clienterror::Error Push(Ptr e) override {
    std::lock_guard l(mu_);
    if (fail) return fail;
    events_.push_back(std::move(e));
    return {};
  }
  void SetAbnormalStopCallback(fseventqueue::AbnormalStopFunc) override {}
  std::vector<Ptr> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  clienterror::Error fail;

 private:
  mutable std::mutex mu_;
  std::vector<Ptr> events_;
  runtime::Channel<Ptr> ch_{1};
};

class FakeTaskManager final : public OperationTaskManager {
 public:
  clienterror::Error CreateDownloadTransferTask(const runtime::Context&, const DownloadTaskRequest& t) override {
    std::lock_guard l(mu_);
    if (failCreate) return failCreate;
    created_.push_back(t);
    return {};
  }
  clienterror::Error CancelTransferTask(const runtime::Context&, components::TransferAction a,
                                        const std::string& id) override {
    std::lock_guard l(mu_);
    cancelled_.emplace_back(a, id);
    return {};
  }
  std::vector<DownloadTaskRequest> Created() const {
    std::lock_guard l(mu_);
    return created_;
  }
  std::vector<std::pair<components::TransferAction, std::string>> Cancelled() const {
    std::lock_guard l(mu_);
    return cancelled_;
  }
  clienterror::Error failCreate;

 private:
  mutable std::mutex mu_;
  std::vector<DownloadTaskRequest> created_;
  std::vector<std::pair<components::TransferAction, std::string>> cancelled_;
};

class FakeVesk final : public OperationVesk {
 public:
  struct Rename {
    std::string driveID, fileID, newName;
  };
  clienterror::Error Rename(const runtime::Context&, const std::string& driveID, const std::string& fileID,
                            const std::string& newName) override {
    std::lock_guard l(mu_);
    renames_.push_back({driveID, fileID, newName});
    return fail;
  }
  std::vector<struct Rename> Renames() const {
    std::lock_guard l(mu_);
    return renames_;
  }
  clienterror::Error fail;

 private:
  mutable std::mutex mu_;
  std::vector<struct Rename> renames_;
};

class FakeHistoryRepo final : public repo::HistoryRepo {
 public:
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
    e.ID = static_cast<std::uint32_t>(rows_.size() + 1);
    rows_.push_back(e);
    return e;
  }
  clienterror::Result<std::vector<entity::HistoryEntry>> ListHistory(const runtime::Context&,
                                                                     const repo::ListHistoryOption&) override {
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
    recycled_.push_back(path);
    if (dir_.empty() || dir_.front() != '/')
      return clienterror::New(repo::ErrRecycleBinUnknownError, "the fake's folder must be absolute");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return clienterror::New(repo::ErrRecycleBinNoSuchFile, "");
    ::mkdir(dir_.c_str(), 0700);
    const std::string to = runtime::JoinPath(dir_, std::to_string(recycled_.size()) + "-" + runtime::BaseName(path));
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
