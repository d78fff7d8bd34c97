#pragma once

// Conversion between a sync mapping and its stored row. Pure functions,
// callable from any thread.

#include <string_view>

#include "sylvane/domain/entity/sync_mapping.h"
#include "sylvane/infra/persistence/dto/models.h"

namespace sylvane::covertor {

// Mapping to row. A mapping without configuration gets an empty one
// attached first (the mapping given is changed); unset settings are stored
// as their defaults.
dto::SyncMappingModel ConvertToSyncMappingModel(entity::SyncMapping& mapping);

// Row to mapping: every setting comes back set, the sets are split at "|",
// and an empty cloud path or file-system id takes the local one.
entity::SyncMapping ConvertToSyncMapping(const dto::SyncMappingModel& model);

// Adds the non-empty "|"-separated members of `text` to `set`.
void setListItemToMap(std::string_view text, entity::StringSet* set);

}  // namespace sylvane::covertor
