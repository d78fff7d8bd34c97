/*
 * Turns what the cloud facade returns into the watcher's own types, so the watcher never handles
 * facade pages or files. The listing and batch calls each make one facade request, end early with
 * its error if it fails, and otherwise copy over just the fields needed.
 */
#include <utility>

#include "sylvane/common/vesk/facade.h"
#include "sylvane/domain/service/sync_mapping_watcher.h"

namespace sylvane::service {

std::pair<std::string, std::string> FacadeWatcherCloud::GetUserInfo() const {
  const auto info = facade_->GetUserInfo();
  return {info.DomainID, info.UserID};
}

clienterror::Result<DrivePage> FacadeWatcherCloud::ListMyDrives(const runtime::Context& ctx, std::int32_t limit,
                                                                const std::string& marker) {
  SYLVANE_TRY(auto page, facade_->ListMyDrives(ctx, limit, marker));
  DrivePage out;
  out.NextMarker = page.NextMarker;
  for (const auto& d : page.Items) out.Drives.push_back(OwnedDrive{d.GetDriveId(), d.GetOwner()});
  return out;
}

clienterror::Result<std::map<std::string, SyncRootResult>> FacadeWatcherCloud::BatchGetFile(
    const runtime::Context& ctx, const std::vector<std::string>& ids, const std::vector<std::string>& driveIDs,
    const std::vector<std::string>& shareIDs, const std::vector<std::string>& fileIDs) {
  SYLVANE_TRY(auto subs, facade_->BatchGetFile(ctx, ids, driveIDs, shareIDs, fileIDs));
  std::map<std::string, SyncRootResult> out;
  for (const auto& [id, sub] : subs) {
    SyncRootResult r;
    r.Err = sub.Err;
    // An id with an error or no present file still gets an entry, its File left at the default, so
    // a key in the map doesn't mean the file was found.
    if (sub.File && sub.File->Present()) {
      r.File = SyncRootFile{sub.File->Name(), sub.File->Trashed(), sub.File->ParentFileID(), sub.File->ActionList()};
    }
    out.emplace(id, std::move(r));
  }
  return out;
}

}  // namespace sylvane::service
