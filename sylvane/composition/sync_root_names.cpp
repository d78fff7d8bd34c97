/*
 * Looks up sync-root folder names through the drive facade, singly or for many mappings at once. A
 * failed call is returned as an error in both forms, but in a batch a mapping whose result has no
 * file is just left out of the map.
 */
#include "sylvane/composition/sync_root_names.h"

namespace sylvane::composition {
namespace {

class VeskSyncRootNames final : public service::SyncRootNameSource {
 public:
  explicit VeskSyncRootNames(std::shared_ptr<vesk::v2::Vesk> vesk) : vesk_(std::move(vesk)) {}

  clienterror::Result<std::string> GetFileName(const runtime::Context& ctx, const std::string& driveID,
                                               const std::string& fileID) override {
    SYLVANE_TRY(auto file, vesk_->GetFile(ctx, driveID, "", fileID, ""));
    return file.Name();
  }

  clienterror::Result<std::map<std::string, std::string>> BatchGetFileName(
      const runtime::Context& ctx, const std::vector<entity::SyncMapping>& mappings) override {
    // Parallel lists: index i in all four belongs to mapping i, so each pass must push once to
    // each.
    std::vector<std::string> ids, drives, shares, files;
    for (auto m : mappings) {
      ids.push_back(m.GetID());
      drives.push_back(m.DriveID);
      shares.emplace_back();
      files.push_back(m.SyncRootID);
    }
    SYLVANE_TRY(auto results, vesk_->BatchGetFile(ctx, ids, drives, shares, files));
    std::map<std::string, std::string> out;
    for (const auto& [id, r] : results) {
      // With results for "a" and "b" where only "a" has a file, the map holds just "a".
      if (r.File) out[id] = r.File->Name();
    }
    return out;
  }

 private:
  std::shared_ptr<vesk::v2::Vesk> vesk_;
};

}  // namespace

std::shared_ptr<service::SyncRootNameSource> NewSyncRootNames(std::shared_ptr<vesk::v2::Vesk> vesk) {
  return std::make_shared<VeskSyncRootNames>(std::move(vesk));
}

}  // namespace sylvane::composition
