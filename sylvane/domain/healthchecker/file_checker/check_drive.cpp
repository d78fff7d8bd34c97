/*
 * Each method makes one facade call, hands a failure back as the caller's error, and copies the
 * few fields a file check needs into this namespace's own structs.
 */
#include "sylvane/domain/healthchecker/file_checker/check_drive.h"

#include "sylvane/common/vesk/facade.h"

namespace sylvane::filechecker {

clienterror::Result<DirSize> FacadeCheckDrive::GetDirSizeInfo(const runtime::Context& ctx, const std::string& driveID,
                                                              const std::string& fileID) {
  auto info = facade_->GetDirSizeInfo(ctx, driveID, fileID);
  if (!info) return std::unexpected(info.error());
  // Filled by position: both counts are 64-bit integers, so swapping them would still compile. 3
  // folders and 40 files give {3, 40}.
  return DirSize{info->DirCount, info->FileCount};
}

clienterror::Result<std::vector<Revision>> FacadeCheckDrive::ListRevisions(const runtime::Context& ctx,
                                                                           const std::string& driveID,
                                                                           const std::string& fileID,
                                                                           std::int64_t limit) {
  auto page = facade_->ListRevisions(ctx, driveID, fileID, "", limit);
  // A failed call stays distinct from a page without items, which yields an empty vector.
  if (!page) return std::unexpected(page.error());
  std::vector<Revision> out;
  out.reserve(page->Items.size());
  for (const auto& r : page->Items) out.push_back(Revision{r.RevisionName, r.Size, r.ContentHash});
  return out;
}

}  // namespace sylvane::filechecker
