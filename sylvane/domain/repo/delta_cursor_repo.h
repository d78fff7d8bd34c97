#pragma once

// Where a mapping keeps its cloud change-feed cursor between turns: one row
// per sync root. Implementations must be thread-safe (the turn loop saves
// while the delta watcher reads at start).

#include <expected>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/entity/remote_delta_cursor.h"

namespace sylvane::repo {

class RemoteDeltaCursorRepo {
 public:
  virtual ~RemoteDeltaCursorRepo() = default;
  virtual clienterror::Error Clear(const runtime::Context& ctx) = 0;
  virtual clienterror::Result<entity::RemoteDeltaCursor> GetDeltaCursor(const runtime::Context& ctx,
                                                                        const std::string& syncRootID) = 0;
  virtual clienterror::Error SaveDeltaCursor(const runtime::Context& ctx, const entity::RemoteDeltaCursor& cursor) = 0;
};

}  // namespace sylvane::repo
