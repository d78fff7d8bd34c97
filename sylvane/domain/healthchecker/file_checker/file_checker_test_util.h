/*
 * Answers drive queries from in-memory tables, so a test can script the results and afterwards
 * inspect what was asked. Each query first goes through record, which logs the call and runs the
 * hook; an error from the hook becomes the result, otherwise the table is read. One mutex guards
 * the tables, the log and the hook, but it is not held while the hook runs.
 */
#pragma once

// Test double of the file check's drive: folder sizes and revisions from
// tables, every call recorded, and a hook that may block or fail a call.
// Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/domain/healthchecker/file_checker/check_drive.h"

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
    // Iterates over the copy that Calls() makes under the lock; locking mu_ here too would
    // deadlock, since the mutex is not recursive.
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
    // An unknown folder answers with a default DirSize rather than an error.
    return it == sizes_.end() ? DirSize{} : it->second;
  }
  clienterror::Result<std::vector<Revision>> ListRevisions(const runtime::Context&, const std::string& driveID,
                                                           const std::string& fileID, std::int64_t limit) override {
    if (auto err = record(Call{"ListRevisions", driveID, fileID, limit}); err) return std::unexpected(err);
    std::lock_guard l(mu_);
    // The limit is recorded but does not shorten the answer; an unknown ID yields an empty list.
    return revisions_[fileID];
  }

 private:
  clienterror::Error record(const Call& c) {
    Hook hook;
    {
      std::lock_guard l(mu_);
      // Recorded before the hook runs, so a call that blocks or fails is already visible in
      // Calls().
      calls_.push_back(c);
      hook = hook_;
    }
    // Runs on a copy with the lock released, so a blocking hook does not hold up other threads and
    // may itself call methods of this class.
    return hook ? hook(c) : clienterror::Error();
  }

  mutable std::mutex mu_;
  std::map<std::string, DirSize> sizes_;
  std::map<std::string, std::vector<Revision>> revisions_;
  std::vector<Call> calls_;
  Hook hook_;
};

}  // namespace sylvane::filechecker::testdoubles
