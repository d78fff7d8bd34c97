#pragma once

// The user's Trash for the download handlers: the composition root hands
// the infrastructure's implementation to domain code as the interface.
// Stateless and thread-safe.

#include <memory>

#include "sylvane/domain/repo/recycle_bin.h"

namespace sylvane::composition {

std::shared_ptr<repo::RecycleBin> NewRecycleBin();

}  // namespace sylvane::composition
