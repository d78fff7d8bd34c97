#pragma once

// Test helper: a drive facade for the folder scans. It answers the listing
// calls (ListFileMeta, HostingListFileMeta) and the folder creations (Mkdir,
// HostingMkdir) from scripted functions and records each call with its
// options applied. Every other call fails
// (vesktest::UnusedVesk). Thread-safe; tests of this
// package only.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/vesk/unused_vesk_test_util.h"

namespace sylvane::scantest {

using namespace ::sylvane::vesktest;

inline const clienterror::Code ErrScanFakeUnused{"ErrScanFakeUnused"};

struct ScanListCall {
  std::string driveID, shareID, parentID, marker;
  int limit = 0;
  bool hosting = false;
  std::optional<std::string> fields, domainID;
};
struct MkdirCall {
  std::string driveID, shareID, parentID, name, checkNameMode;
  bool hosting = false;
};

class RecordingScanVesk final : public vesktest::UnusedVesk {
 public:
  RecordingScanVesk() : UnusedVesk(ErrScanFakeUnused) {}

  // Answers; by default an empty listing and a folder id "dir-<n>", the
  // same for the same parent and name.
  std::function<Result<Page<FileInfo>>(const ScanListCall&)> onList;
  std::function<Result<std::string>(const MkdirCall&)> onMkdir;

  std::vector<ScanListCall> ListCalls() const {
    std::lock_guard lock(mu_);
    return listCalls_;
  }
  std::vector<MkdirCall> MkdirCalls() const {
    std::lock_guard lock(mu_);
    return mkdirCalls_;
  }

  Result<Page<FileInfo>> ListFileMeta(const Context&, S drive_id, S share_id, S parent_file_id, S marker, int limit,
                                      std::vector<ListFileOptionFunc> opts) override {
    ListFileOption o;
    for (auto& f : opts) f(o);
    return List({drive_id, share_id, parent_file_id, marker, limit, false, o.Fields, o.DomainID});
  }
  Result<Page<FileInfo>> HostingListFileMeta(const Context&, S drive_id, S share_id, S parent_file_id, S marker,
                                             int limit) override {
    return List({drive_id, share_id, parent_file_id, marker, limit, true, std::nullopt, std::nullopt});
  }
  Result<std::string> Mkdir(const Context&, S drive_id, S share_id, S parent_file_id, S name,
                            S check_name_mode) override {
    return MakeDir({drive_id, share_id, parent_file_id, name, check_name_mode, false});
  }
  Result<std::string> HostingMkdir(const Context&, S drive_id, S share_id, S parent_file_id, S name) override {
    return MakeDir({drive_id, share_id, parent_file_id, name, "", true});
  }

 private:
  Result<Page<FileInfo>> List(ScanListCall call) {
    {
      std::lock_guard lock(mu_);
      listCalls_.push_back(call);
    }
    if (onList) return onList(call);
    return Page<FileInfo>{};
  }
  Result<std::string> MakeDir(MkdirCall call) {
    std::string id;
    {
      std::lock_guard lock(mu_);
      mkdirCalls_.push_back(call);
      // Like the service: the same name under the same parent is the same folder.
      auto [it, fresh] = folders_.try_emplace(call.parentID + "/" + call.name, "");
      if (fresh) it->second = "dir-" + std::to_string(folders_.size());
      id = it->second;
    }
    if (onMkdir) return onMkdir(call);
    return id;
  }

  mutable std::mutex mu_;
  std::vector<ScanListCall> listCalls_;
  std::vector<MkdirCall> mkdirCalls_;
  std::map<std::string, std::string> folders_;
};

}  // namespace sylvane::scantest
