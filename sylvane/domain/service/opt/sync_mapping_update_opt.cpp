#include "sylvane/domain/service/opt/sync_mapping_update_opt.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace sylvane::service::opt {
namespace {

entity::StringSet ToSet(const std::vector<std::string>& list, bool lower) {
  entity::StringSet out;
  for (std::string s : list) {
    if (lower) {
      std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    out[std::move(s)] = true;
  }
  return out;
}

std::string JoinBar(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += '|';
    out += list[i];
  }
  return out;
}

template <class T>
void AddColumn(std::vector<repo::UpdateOptFunc>& out, const char* column, const std::optional<T>& v) {
  if (!v) return;
  repo::UpdateValue value = *v;
  out.emplace_back([column, value](repo::UpdateOpt& m) { m[column] = value; });
}

void AddList(std::vector<repo::UpdateOptFunc>& out, const char* column,
             const std::optional<std::vector<std::string>>& v) {
  if (!v) return;
  AddColumn(out, column, std::optional<std::string>(JoinBar(*v)));
}

}  // namespace

bool SyncMappingUpdateOpt::UpdateSyncMappingConfig(entity::SyncConfig* config) const {
  if (config == nullptr) return false;
  bool given = false;
  auto copy = [&given](auto& dst, const auto& src) {
    if (!src) return;
    dst = *src;
    given = true;
  };
  copy(config->UploadSpeedLimit, UploadSpeedLimit);
  copy(config->DownloadSpeedLimit, DownloadSpeedLimit);
  copy(config->UploadRoutineCount, UploadRoutineCount);
  copy(config->DownloadRoutineCount, DownloadRoutineCount);
  copy(config->SyncFileMinSize, SyncFileMinSize);
  copy(config->SyncFileMaxSize, SyncFileMaxSize);
  copy(config->EnableDelete, EnableDelete);
  auto setList = [&given](entity::StringSet& dst, const std::optional<std::vector<std::string>>& src, bool lower) {
    if (!src) return;
    dst = ToSet(*src, lower);
    given = true;
  };
  setList(config->IncludeFileCategoryMap, IncludeFileCategoryList, false);
  setList(config->IncludeFileExtMap, IncludeFileExtList, true);
  setList(config->ExcludeFileCategoryMap, ExcludeFileCategoryList, false);
  setList(config->ExcludeFileExtMap, ExcludeFileExtList, true);
  return given;
}

std::vector<repo::UpdateOptFunc> SyncMappingUpdateOpt::ConvertToRepoUpdateOptFuncList() const {
  std::vector<repo::UpdateOptFunc> out;
  AddColumn(out, "initial_state", InitialState);
  AddColumn(out, "download_speed_limit", DownloadSpeedLimit);
  AddColumn(out, "upload_speed_limit", UploadSpeedLimit);
  AddColumn(out, "upload_routine_count",
            UploadRoutineCount ? std::optional<std::uint64_t>(*UploadRoutineCount) : std::nullopt);
  AddColumn(out, "download_routine_count",
            DownloadRoutineCount ? std::optional<std::uint64_t>(*DownloadRoutineCount) : std::nullopt);
  AddColumn(out, "sync_file_min_size", SyncFileMinSize);
  AddColumn(out, "sync_file_max_size", SyncFileMaxSize);
  AddList(out, "include_file_category_list", IncludeFileCategoryList);
  AddList(out, "include_file_ext_list", IncludeFileExtList);
  AddList(out, "exclude_file_category_list", ExcludeFileCategoryList);
  AddList(out, "exclude_file_ext_list", ExcludeFileExtList);
  AddColumn(out, "name", Name);
  AddColumn(out, "enable_delete", EnableDelete);
  AddColumn(out, "root_inode", RootInode);
  AddColumn(out, "last_sync_time", LastSyncTime);
  return out;
}

UpdateOptFunc WithName(std::string name) {
  return [v = std::move(name)](SyncMappingUpdateOpt& o) { o.Name = v; };
}
UpdateOptFunc WithInitialState(std::string state) {
  return [v = std::move(state)](SyncMappingUpdateOpt& o) { o.InitialState = v; };
}
UpdateOptFunc WithRootInode(std::string inode) {
  return [v = std::move(inode)](SyncMappingUpdateOpt& o) { o.RootInode = v; };
}
UpdateOptFunc WithLastSyncTime(std::string time) {
  return [v = std::move(time)](SyncMappingUpdateOpt& o) { o.LastSyncTime = v; };
}
UpdateOptFunc WithUploadSpeedLimit(std::int64_t limit) {
  return [limit](SyncMappingUpdateOpt& o) { o.UploadSpeedLimit = limit; };
}
UpdateOptFunc WithIncludeFileExtList(std::vector<std::string> exts) {
  return [v = std::move(exts)](SyncMappingUpdateOpt& o) { o.IncludeFileExtList = v; };
}

}  // namespace sylvane::service::opt
