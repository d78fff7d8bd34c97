#pragma once

// Moving a local item to the user's Trash, from where the user can put it
// back. The download handler recycles what a cloud delete removes; the one
// implementation lives with the infrastructure and is built by the
// composition root. Implementations keep no state and must be thread-safe.

#include <string>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::repo {

// keep these spellings: they are the texts the history shows
inline const clienterror::Code ErrRecycleBinNoSuchFile{"ErrNoSuchFile"};
inline const clienterror::Code ErrRecycleBinInvalidFileName{"ErrInvalidFileName"};
inline const clienterror::Code ErrRecycleBinNoPermission{"ErrNoPermission"};
inline const clienterror::Code ErrRecycleBinUnknownError{"ErrUnknownError"};
inline const clienterror::Code ErrRecycleBinNotImplemented{"ErrNotImplemented"};

class RecycleBin {
 public:
  virtual ~RecycleBin() = default;
  virtual clienterror::Error Empty() = 0;
  // Empty error once the item (a folder with its contents) is in the Trash;
  // on failure the item stays where it was.
  virtual clienterror::Error Recycle(const std::string& path) = 0;
  virtual clienterror::Error Remove(const std::string& path) = 0;
  virtual clienterror::Error Restore(const std::string& path) = 0;
};

}  // namespace sylvane::repo
