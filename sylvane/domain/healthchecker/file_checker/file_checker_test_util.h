#pragma once

// Test doubles of the file check: a drive that answers folder sizes and
// revisions from tables and records every call (with hooks that may block
// or fail a call), and a snapshot whose entries are looked up by path.
// Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/domain/healthchecker/file_checker/check_drive.h"
#include "sylvane/domain/snapshot/snapshot.h"
#include "sylvane/domain/testdoubles/snapshot_test_util.h"

namespace sylvane::filechecker::testdoubles {

class RecordingCheckDrive final : public CheckDrive {
 public:
  struct Call {
    std::string op, driveID, fileID;
    std::int64_t limit = 0;
  };
  // Runs before each answer; a non-empty error fails the call.
  using Hook = std::function<clienterror::Error(const Call&)>;

  void SetDirSize(const std::string& fileID, std::int64_t dirs, std::int64_t files) {
    std::lock_guard l(mu_);
    sizes_[fileID] = DirSize{dirs, files};
  }
  void AddRevision(const std::string& fileID, Revision r) {
    std::lock_guard l(mu_);
    revisions_[fileID].push_back(std::move(r));
  }
  void SetHook(Hook h) {
    std::lock_guard l(mu_);
    hook_ = std::move(h);
  }
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<std::string> SizeCallIDs() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.op == "GetDirSizeInfo") out.push_back(c.fileID);
    }
    return out;
  }

  clienterror::Result<DirSize> GetDirSizeInfo(const runtime::Context&, const std::string& driveID,
                                              const std::string& fileID) override {
    if (auto err = record(Call{"GetDirSizeInfo", driveID, fileID, 0}); err) return std::unexpected(err);
    std::lock_guard l(mu_);
    auto it = sizes_.find(fileID);
    return it == sizes_.end() ? DirSize{} : it->second;
  }
  clienterror::Result<std::vector<Revision>> ListRevisions(const runtime::Context&, const std::string& driveID,
                                                           const std::string& fileID, std::int64_t limit) override {
    if (auto err = record(Call{"ListRevisions", driveID, fileID, limit}); err) return std::unexpected(err);
    std::lock_guard l(mu_);
    return revisions_[fileID];
  }

 private:
  clienterror::Error record(const Call& c) {
    Hook hook;
    {
      std::lock_guard l(mu_);
      calls_.push_back(c);
      hook = hook_;
    }
    return hook ? hook(c) : clienterror::Error();
  }

  mutable std::mutex mu_;
  std::map<std::string, DirSize> sizes_;
  std::map<std::string, std::vector<Revision>> revisions_;
  std::vector<Call> calls_;
  Hook hook_;
};

// Entries by full path; every other operation answers "not supported".
template <class E>
class PathSnapshot final : public snapshot::Snapshot<E> {
 public:
  using typename snapshot::Snapshot<E>::EntryPtr;
  using typename snapshot::Snapshot<E>::Visitor;
  using typename snapshot::Snapshot<E>::Condition;

  void Put(const std::string& path, EntryPtr e) {
    std::lock_guard l(mu_);
    entries_[path] = std::move(e);
  }
  // Every lookup fails with this error (none: normal answers).
  void FailWith(clienterror::Error err) {
    std::lock_guard l(mu_);
    fail_ = std::move(err);
  }

  clienterror::Result<EntryPtr> GetFileByPath(const runtime::Context&, const std::string& path) override {
    std::lock_guard l(mu_);
    if (fail_) return std::unexpected(fail_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::unexpected(clienterror::New(snapshot::ErrorEntryNotFound, "", "Path", path));
    return it->second;
  }

  clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentPath(const runtime::Context&, const std::string&,
                                                                     const std::vector<repo::OpFunc>&) override {
    return std::unexpected(clienterror::New(snapshot::ErrorEntryNotFound, ""));
  }
  clienterror::Error AddFileParentPath(const runtime::Context&, const std::string&, EntryPtr) override {
    return unsupported();
  }
  clienterror::Error Clear(const runtime::Context&) override { return unsupported(); }
  clienterror::Result<EntryPtr> DeleteFileByPath(const runtime::Context&, const std::string&) override {
    return std::unexpected(unsupported());
  }
  clienterror::Result<EntryPtr> GetFileByID(const runtime::Context&, const std::string&) override {
    return std::unexpected(unsupported());
  }
  clienterror::Result<std::string> GetFilePathByID(const runtime::Context&, const std::string&) override {
    return std::unexpected(unsupported());
  }
  clienterror::Error MoveFileByPath(const runtime::Context&, const std::string&, const std::string&) override {
    return unsupported();
  }
  clienterror::Error RenameFileByPath(const runtime::Context&, const std::string&, const std::string&) override {
    return unsupported();
  }
  clienterror::Error Store(const runtime::Context&) override { return unsupported(); }
  clienterror::Error UpdateEntryByPath(const runtime::Context&, const std::string&, EntryPtr,
                                       const std::vector<Condition>&) override {
    return unsupported();
  }
  clienterror::Error WalkPath(const runtime::Context&, const std::string&, const Visitor&) override {
    return unsupported();
  }

 private:
  static clienterror::Error unsupported() { return sylvane::testdoubles::ErrFakeSnapshotUnsupported; }
  std::mutex mu_;
  std::map<std::string, EntryPtr> entries_;
  clienterror::Error fail_;
};

}  // namespace sylvane::filechecker::testdoubles
