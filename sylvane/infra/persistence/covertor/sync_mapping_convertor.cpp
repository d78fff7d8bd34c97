/*
 * Translates a sync mapping to its database row and back. CopySharedFields moves the plain fields
 * in either direction, while the sync mode, the settings and the four filter sets are converted
 * separately. In the row the sets are single texts, which setListItemToMap splits again on the way
 * back.
 */
#include "sylvane/infra/persistence/covertor/sync_mapping_convertor.h"

#include <memory>

namespace sylvane::covertor {

namespace {

// The fields the record and its row hold alike, copied as they are.
template <class To, class From>
void CopySharedFields(To& to, const From& from) {
  // One template serves both directions, so a field listed here makes the whole round trip, and
  // must have the same name in both types.
  to.ID = from.ID;
  to.DeviceName = from.DeviceName;
  to.DeviceID = from.DeviceID;
  to.UserID = from.UserID;
  to.FsID = from.FsID;
  to.FsIDOnCloud = from.FsIDOnCloud;
  to.LocalPath = from.LocalPath;
  to.LocalPathOnCloud = from.LocalPathOnCloud;
  to.RootInode = from.RootInode;
  to.DomainID = from.DomainID;
  to.DriveID = from.DriveID;
  to.SyncRootID = from.SyncRootID;
  to.Epoc = from.Epoc;
  to.LastRemoteCursor = from.LastRemoteCursor;
  to.Name = from.Name;
  to.CreatedAt = from.CreatedAt;
  to.UpdatedAt = from.UpdatedAt;
  to.InitialState = from.InitialState;
  to.StopReason = from.StopReason;
  to.LastSyncTime = from.LastSyncTime;
}

}  // namespace

dto::SyncMappingModel ConvertToSyncMappingModel(entity::SyncMapping& m) {
  dto::SyncMappingModel r;
  CopySharedFields(r, m);
  r.SyncMode = m.SyncMode.Value;
  // Attached to the caller's mapping, not to a copy, so the reference below is valid in either
  // case.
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

// Adds to what the set already holds, and a repeated member changes nothing. There is no escaping:
// the text "a|b" is always two members.
void setListItemToMap(std::string_view text, entity::StringSet* set) {
  if (text.empty() || !set) return;
  while (true) {
    const auto bar = text.find('|');
    // Without a further bar, find gives npos and substr takes the whole rest. "a|b||c|" yields
    // "a", "b", "", "c" and "", of which the empty ones are dropped.
    const auto piece = text.substr(0, bar);
    if (!piece.empty()) (*set)[std::string(piece)] = true;
    // Has to stop here, since npos + 1 wraps to 0 and the loop would never advance.
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
}

entity::SyncMapping ConvertToSyncMapping(const dto::SyncMappingModel& r) {
  entity::SyncMapping m;
  CopySharedFields(m, r);
  m.SyncMode = entity::SyncMode(r.SyncMode);
  auto c = std::make_shared<entity::SyncConfig>();
  c->UploadSpeedLimit = r.UploadSpeedLimit;
  c->DownloadSpeedLimit = r.DownloadSpeedLimit;
  c->UploadRoutineCount = r.UploadRoutineCount;
  c->DownloadRoutineCount = r.DownloadRoutineCount;
  c->SyncFileMinSize = r.SyncFileMinSize;
  c->SyncFileMaxSize = r.SyncFileMaxSize;
  c->EnableDelete = r.EnableDelete;
  // Relies on CopySharedFields having filled the local values already.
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
