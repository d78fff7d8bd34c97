#pragma once

// SQLite store of the change-feed cursor (file "cursor" of a mapping).
// Thread-safe: every call takes the repository's own lock.

#include <memory>
#include <shared_mutex>

#include "sylvane/domain/repo/delta_cursor_repo.h"
#include "sylvane/infra/persistence/repoimpl/common.h"

namespace sylvane::repoimpl {

// The mapping's cloud change-feed cursor in table "remote_delta_cursors".
class RemoteDeltaCursorImpl final : public repo::RemoteDeltaCursorRepo, private SqliteStore {
 public:
  RemoteDeltaCursorImpl(sqlite::DatabaseFile database, log::Logger logger);

  clienterror::Error Clear(const runtime::Context& ctx) override;
  clienterror::Result<entity::RemoteDeltaCursor> GetDeltaCursor(const runtime::Context& ctx,
                                                                const std::string& syncRootID) override;
  clienterror::Error SaveDeltaCursor(const runtime::Context& ctx, const entity::RemoteDeltaCursor& cursor) override;

 private:
  clienterror::Error parseError(const sqlite::DbError& e) const;

  std::string tableName_ = sqlite::Database::kDialect;
};

clienterror::Result<std::shared_ptr<RemoteDeltaCursorImpl>> NewRemoteDeltaCursorImpl(
    const sqlite::DatabaseFile& database, log::Logger logger);

}  // namespace sylvane::repoimpl
