#pragma once

// What a file check asks of the drive beyond folder listings: a folder's
// size information (to decide how to split the tree) and one page of a
// file's revisions (to accept an older cloud content). FacadeCheckDrive
// answers them from the user's drive facade. Implementations must be
// thread-safe; the checker calls from its split and verify workers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::vesk::v2 {
class Vesk;
}

namespace sylvane::filechecker {

struct DirSize {
  std::int64_t DirCount = 0;
  std::int64_t FileCount = 0;
};

struct Revision {
  std::string RevisionName;
  std::int64_t Size = 0;
  std::string ContentHash;
};

class CheckDrive {
 public:
  virtual ~CheckDrive() = default;
  virtual clienterror::Result<DirSize> GetDirSizeInfo(const runtime::Context& ctx, const std::string& driveID,
                                                      const std::string& fileID) = 0;
  // The first page only (no marker), at most `limit` revisions.
  virtual clienterror::Result<std::vector<Revision>> ListRevisions(const runtime::Context& ctx,
                                                                   const std::string& driveID,
                                                                   const std::string& fileID, std::int64_t limit) = 0;
};

class FacadeCheckDrive final : public CheckDrive {
 public:
  explicit FacadeCheckDrive(std::shared_ptr<vesk::v2::Vesk> facade) : facade_(std::move(facade)) {}
  clienterror::Result<DirSize> GetDirSizeInfo(const runtime::Context& ctx, const std::string& driveID,
                                              const std::string& fileID) override;
  clienterror::Result<std::vector<Revision>> ListRevisions(const runtime::Context& ctx, const std::string& driveID,
                                                           const std::string& fileID, std::int64_t limit) override;

 private:
  std::shared_ptr<vesk::v2::Vesk> facade_;
};

}  // namespace sylvane::filechecker
