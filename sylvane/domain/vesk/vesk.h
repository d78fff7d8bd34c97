#pragma once

// What the engine uses of the cloud drive facade of a mapping's user: the
// folder listing and the facade's error values. The facade itself lives
// with the drive API client; the engine sees it only through this interface.
// Implementations must be thread-safe (scan workers list folders at once).

#include <cstdint>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::vesk {

// The facade's own error values, so that what it answers is recognised.
// The service throttles; the scanners retry a listing page on either.
inline const clienterror::Code& ErrTooManyRequests = veskerror::ErrTooManyRequests;
inline const clienterror::Code& ErrCloudFlowControl = veskerror::ErrCloudFlowControl;
inline const clienterror::Code& ErrFileNotFound = veskerror::ErrFileNotFound;
inline const clienterror::Code& ErrForbiddenNoPermissionFile = veskerror::ErrForbiddenNoPermissionFile;
inline const clienterror::Code& ErrNotFoundDeltaCursor = veskerror::ErrNotFoundDeltaCursor;
inline const clienterror::Code& ErrorEmptyResponse = veskerror::ErrorEmptyResponse;

// One cloud item as the drive API gives it.
struct FileInfo {
  std::string DriveID;
  std::string FileID;
  std::string Name;
  std::string ParentFileID;
  std::string RevisionID;
  std::int64_t Size = 0;
  std::string ContentHash;
  std::string Crc64Hash;
  std::string Type;       // "folder", "file" or ""
  std::string UpdatedAt;  // RFC 3339 with milliseconds
  std::string TrashedAt;  // the same; set once the item went to the recycle bin
  bool Trashed = false;   // in the recycle bin now
};

struct ListFileMetaResult {
  std::vector<FileInfo> Items;
  std::string NextMarker;  // "" after the last page
};

class Vesk {
 public:
  virtual ~Vesk() = default;
  // One page of a folder's children ordered by name; a folder that no
  // longer exists gives an empty page. With a share id the listing goes
  // through that share. Failed calls are retried inside the facade.
  virtual clienterror::Result<ListFileMetaResult> ListFileMeta(const runtime::Context& ctx, const std::string& driveID,
                                                               const std::string& shareID,
                                                               const std::string& parentFileID,
                                                               const std::string& marker, int limit) = 0;
};

}  // namespace sylvane::vesk
