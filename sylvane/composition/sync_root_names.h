#pragma once

// Names of sync-root folders read through the user's drive facade, for the
// mapping service. Thread-safe as the facade is.

#include <memory>

#include "sylvane/common/vesk/facade.h"
#include "sylvane/domain/service/sync_mapping_service.h"

namespace sylvane::composition {

std::shared_ptr<service::SyncRootNameSource> NewSyncRootNames(std::shared_ptr<vesk::v2::Vesk> vesk);

}  // namespace sylvane::composition
