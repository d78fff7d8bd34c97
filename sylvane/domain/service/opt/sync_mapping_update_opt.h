#pragma once

// Optional changes to one mapping: what the RPC layer, the lifecycle and the
// engine callbacks ask to change. Applied in memory to a mapping's sync
// configuration and turned into column writes of the mapping table. Plain
// values; not thread-safe, build and use one per update.
//
//   opt::SyncMappingUpdateOpt o;
//   for (auto& f : opts) f(o);
//   repo->UpdateSyncMapping(ctx, id, o.ConvertToRepoUpdateOptFuncList());

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/domain/entity/sync_mapping.h"
#include "sylvane/domain/repo/sync_mapping_repo.h"

namespace sylvane::service::opt {

struct SyncMappingUpdateOpt {
  std::optional<std::string> Name;
  std::optional<std::int64_t> UploadSpeedLimit;
  std::optional<std::int64_t> DownloadSpeedLimit;
  std::optional<std::uint32_t> UploadRoutineCount;
  std::optional<std::uint32_t> DownloadRoutineCount;
  // An empty list is a change to no entries; absent means no change.
  std::optional<std::vector<std::string>> ExcludeFileExtList;
  std::optional<std::vector<std::string>> ExcludeFileCategoryList;
  std::optional<std::vector<std::string>> IncludeFileExtList;
  std::optional<std::vector<std::string>> IncludeFileCategoryList;
  std::optional<std::uint64_t> SyncFileMinSize;
  std::optional<std::uint64_t> SyncFileMaxSize;
  std::optional<std::string> InitialState;
  std::optional<bool> EnableDelete;
  std::optional<std::string> RootInode;
  std::optional<std::string> LastSyncTime;

  // Copies the configuration settings into `config` (extension lists
  // lower-cased); true when any setting was given. A null config changes
  // nothing and gives false.
  bool UpdateSyncMappingConfig(entity::SyncConfig* config) const;
  // One column setter per given field; lists joined by "|" as given.
  std::vector<repo::UpdateOptFunc> ConvertToRepoUpdateOptFuncList() const;
};

using UpdateOptFunc = std::function<void(SyncMappingUpdateOpt&)>;

UpdateOptFunc WithName(std::string name);
UpdateOptFunc WithInitialState(std::string state);
UpdateOptFunc WithRootInode(std::string inode);
UpdateOptFunc WithLastSyncTime(std::string time);
UpdateOptFunc WithUploadSpeedLimit(std::int64_t limit);
UpdateOptFunc WithIncludeFileExtList(std::vector<std::string> exts);

}  // namespace sylvane::service::opt
