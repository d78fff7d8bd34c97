#pragma once

// The user's sync mappings: insert, read, list, update named columns,
// delete. Implementations must be thread-safe (the mapping service and the
// RPC handlers call it from different threads).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/entity/sync_mapping.h"

namespace sylvane::repo {

// A column value of an update.
using UpdateValue = std::variant<std::string, std::int64_t, std::uint64_t, bool>;
// Column name to new value.
using UpdateOpt = std::map<std::string, UpdateValue>;
using UpdateOptFunc = std::function<void(UpdateOpt&)>;

// Narrows nothing; kept so callers can pass listing options.
struct ListOption {};
using ListOptFunc = std::function<void(ListOption&)>;

class SyncMappingRepo {
 public:
  virtual ~SyncMappingRepo() = default;
  virtual clienterror::Error DeleteSyncMapping(const runtime::Context& ctx, entity::SyncMapping mapping) = 0;
  virtual clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context& ctx,
                                                                  const std::string& id) = 0;
  virtual clienterror::Error InsertSyncMapping(const runtime::Context& ctx, entity::SyncMapping mapping) = 0;
  virtual clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(
      const runtime::Context& ctx, const std::vector<ListOptFunc>& opts = {}) = 0;
  virtual clienterror::Error UpdateSyncMapping(const runtime::Context& ctx, const std::string& id,
                                               const std::vector<UpdateOptFunc>& opts) = 0;
};

}  // namespace sylvane::repo
