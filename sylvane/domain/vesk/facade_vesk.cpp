/*
 * Copies facade files field by field into the engine's plain records, singly for the change feed
 * and page by page for folder listings. A listing error is returned before any item is converted.
 */
#include "sylvane/domain/vesk/facade_vesk.h"

#include "sylvane/common/vesk/model.h"

namespace sylvane::vesk {

FileInfo ToEngineFile(const v2::FileInfo& f) {
  FileInfo out;
  out.DriveID = f.DriveID();
  out.FileID = f.FileID();
  out.Name = f.Name();
  out.ParentFileID = f.ParentFileID();
  out.RevisionID = f.RevisionID();
  out.Size = f.Size();
  out.ContentHash = f.ContentHash();
  out.Crc64Hash = f.Crc64Hash();
  out.Type = f.Type();
  out.UpdatedAt = f.UpdatedAt();
  out.TrashedAt = f.TrashedAt();
  // Asked of the facade rather than derived from TrashedAt, since a trash time alone does not say
  // that the item is in the recycle bin now.
  out.Trashed = v2::IsTrashedFile(f);
  return out;
}

clienterror::Result<ListFileMetaResult> FacadeVesk::ListFileMeta(const runtime::Context& ctx,
                                                                 const std::string& driveID, const std::string& shareID,
                                                                 const std::string& parentFileID,
                                                                 const std::string& marker, int limit) {
  SYLVANE_TRY(auto page, facade_->ListFileMeta(ctx, driveID, shareID, parentFileID, marker, limit));
  ListFileMetaResult out;
  out.Items.reserve(page.Items.size());
  for (const auto& f : page.Items) out.Items.push_back(ToEngineFile(f));
  out.NextMarker = std::move(page.NextMarker);
  return out;
}

}  // namespace sylvane::vesk
