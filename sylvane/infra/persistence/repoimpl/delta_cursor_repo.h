#pragma once

#include <memory>
#include <shared_mutex>

#include "sylvane/domain/repo/delta_cursor_repo.h"
#include "sylvane/infra/persistence/repoimpl/common.h"

namespace sylvane::repoimpl {

// The mapping's cloud change-feed cursor in table "remote_delta_cursors".
class RemoteDeltaCursorImpl final : public repo::RemoteDeltaCursorRepo {
 public:
  RemoteDeltaCursorImpl(db::SyncEngineDB database, log::Logger logger);

  clienterror::Error Clear(const runtime::Context& ctx) override;
  std::expected<entity::RemoteDeltaCursor, clienterror::Error> GetDeltaCursor(const runtime::Context& ctx,
                                                                              const std::string& syncRootID) override;
  clienterror::Error SaveDeltaCursor(const runtime::Context& ctx, const entity::RemoteDeltaCursor& cursor) override;

 private:
  clienterror::Error parseError(const db::DbError& e) const;

  db::SyncEngineDB db_;
  log::Logger logger_;
  std::shared_mutex lock_;
  std::string tableName_ = db::Database::kDialect;
};

std::expected<std::shared_ptr<RemoteDeltaCursorImpl>, clienterror::Error> NewRemoteDeltaCursorImpl(
    const db::SyncEngineDB& database, log::Logger logger);

}  // namespace sylvane::repoimpl
