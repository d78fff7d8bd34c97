#include "sylvane/infra/persistence/covertor/sync_mapping_convertor.h"

#include <memory>

namespace sylvane::covertor {

dto::SyncMappingModel ConvertToSyncMappingModel(entity::SyncMapping& m) {
  dto::SyncMappingModel r;
  r.ID = m.ID;
  r.DeviceName = m.DeviceName;
  r.DeviceID = m.DeviceID;
  r.UserID = m.UserID;
  r.FsID = m.FsID;
  r.FsIDOnCloud = m.FsIDOnCloud;
  r.LocalPath = m.LocalPath;
  r.LocalPathOnCloud = m.LocalPathOnCloud;
  r.RootInode = m.RootInode;
  r.DomainID = m.DomainID;
  r.DriveID = m.DriveID;
  r.SyncRootID = m.SyncRootID;
  r.SyncMode = m.SyncMode.Value;
  r.Epoc = m.Epoc;
  r.LastRemoteCursor = m.LastRemoteCursor;
  r.Name = m.Name;
  r.CreatedAt = m.CreatedAt;
  r.UpdatedAt = m.UpdatedAt;
  r.InitialState = m.InitialState;
  r.StopReason = m.StopReason;
  r.LastSyncTime = m.LastSyncTime;
  if (!m.SyncConfig) m.SyncConfig = std::make_shared<entity::SyncConfig>();
  const auto& c = *m.SyncConfig;
  r.UploadSpeedLimit = c.GetUploadSpeedLimit();
  r.DownloadSpeedLimit = c.GetDownloadSpeedLimit();
  r.UploadRoutineCount = c.GetUploadRoutineCnt();
  r.DownloadRoutineCount = c.GetDownloadRoutineCnt();
  r.SyncFileMinSize = c.GetSyncFileMinSize();
  r.SyncFileMaxSize = c.GetSyncFileMaxSize();
  r.EnableDelete = c.GetEnableDelete();
  r.IncludeFileExtList = entity::GetMapString(c.IncludeFileExtMap);
  r.IncludeFileCategoryList = entity::GetMapString(c.IncludeFileCategoryMap);
  r.ExcludeFileExtList = entity::GetMapString(c.ExcludeFileExtMap);
  r.ExcludeFileCategoryList = entity::GetMapString(c.ExcludeFileCategoryMap);
  return r;
}

void setListItemToMap(std::string_view text, entity::StringSet* set) {
  if (text.empty() || !set) return;
  while (true) {
    const auto bar = text.find('|');
    const auto piece = text.substr(0, bar);
    if (!piece.empty()) (*set)[std::string(piece)] = true;
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
}

entity::SyncMapping ConvertToSyncMapping(const dto::SyncMappingModel& r) {
  entity::SyncMapping m;
  m.ID = r.ID;
  m.DeviceName = r.DeviceName;
  m.DeviceID = r.DeviceID;
  m.UserID = r.UserID;
  m.FsID = r.FsID;
  m.FsIDOnCloud = r.FsIDOnCloud;
  m.LocalPath = r.LocalPath;
  m.LocalPathOnCloud = r.LocalPathOnCloud;
  m.RootInode = r.RootInode;
  m.DomainID = r.DomainID;
  m.DriveID = r.DriveID;
  m.SyncRootID = r.SyncRootID;
  m.SyncMode = entity::SyncMode(r.SyncMode);
  m.Epoc = r.Epoc;
  m.LastRemoteCursor = r.LastRemoteCursor;
  m.Name = r.Name;
  m.CreatedAt = r.CreatedAt;
  m.UpdatedAt = r.UpdatedAt;
  m.InitialState = r.InitialState;
  m.StopReason = r.StopReason;
  m.LastSyncTime = r.LastSyncTime;
  auto c = std::make_shared<entity::SyncConfig>();
  c->UploadSpeedLimit = r.UploadSpeedLimit;
  c->DownloadSpeedLimit = r.DownloadSpeedLimit;
  c->UploadRoutineCount = r.UploadRoutineCount;
  c->DownloadRoutineCount = r.DownloadRoutineCount;
  c->SyncFileMinSize = r.SyncFileMinSize;
  c->SyncFileMaxSize = r.SyncFileMaxSize;
  c->EnableDelete = r.EnableDelete;
  if (m.LocalPathOnCloud.empty()) m.LocalPathOnCloud = m.LocalPath;
  if (m.FsIDOnCloud.empty()) m.FsIDOnCloud = m.FsID;
  setListItemToMap(r.IncludeFileExtList, &c->IncludeFileExtMap);
  setListItemToMap(r.IncludeFileCategoryList, &c->IncludeFileCategoryMap);
  setListItemToMap(r.ExcludeFileExtList, &c->ExcludeFileExtMap);
  setListItemToMap(r.ExcludeFileCategoryList, &c->ExcludeFileCategoryMap);
  m.SyncConfig = std::move(c);
  return m;
}

}  // namespace sylvane::covertor
