/*
 * Stores change-feed cursors through the generic record layer, keyed by id. Each public operation
 * starts a timer, does its database work under the repository lock, and records the metric once
 * the inner block has released that lock. Errors are therefore collected in a local variable
 * rather than returned from inside the block.
 */
#include "sylvane/infra/persistence/repoimpl/delta_cursor_repo.h"

#include <mutex>

#include "sylvane/domain/repo/errors.h"
#include "sylvane/common/sqlite/records.h"
#include "sylvane/infra/persistence/dto/models.h"
#include "sylvane/infra/persistence/repoimpl/errors.h"

namespace sylvane::repoimpl {

clienterror::Result<std::shared_ptr<RemoteDeltaCursorImpl>> NewRemoteDeltaCursorImpl(
    const sqlite::DatabaseFile& database, log::Logger logger) {
  auto repo = std::make_shared<RemoteDeltaCursorImpl>(database, std::move(logger));
  // Migration must succeed before the repository is handed out, so callers never get one whose
  // table could not be prepared.
  if (auto r = sqlite::AutoMigrate(*database.DB, dto::RemoteDeltaCursorTable().Info()); !r)
    return std::unexpected(
        MigrateError(ErrNewDeltaCursorRepoFailed, r.error(), database.DBPath, "DbName", sqlite::Database::kDialect));
  return repo;
}

RemoteDeltaCursorImpl::RemoteDeltaCursorImpl(sqlite::DatabaseFile database, log::Logger logger)
    : SqliteStore(std::move(database), std::move(logger)) {}

// With no exists error and kNone, only a missing row gets a cursor-specific error; a
// unique-constraint failure is mapped like any other.
clienterror::Error RemoteDeltaCursorImpl::parseError(const sqlite::DbError& e) const {
  return ParseDbError(e, repo::ErrDeltaCursorNotFound, {}, UniqueMatch::kNone);
}

clienterror::Error RemoteDeltaCursorImpl::SaveDeltaCursor(const runtime::Context&,
                                                          const entity::RemoteDeltaCursor& cursor) {
  // Started before the lock is taken, so the recorded time includes waiting for other callers.
  ActionTimer timer;
  clienterror::Error err;
  {
    std::unique_lock lock(lock_);
    // The record layer works on a copy, so nothing it sets in rec reaches the caller's cursor.
    entity::RemoteDeltaCursor rec = cursor;
    // A cursor without an ID is inserted as a new row; one with an ID goes through Save.
    auto r = rec.ID.empty() ? sqlite::Insert(*db_.DB, dto::RemoteDeltaCursorTable(), rec)
                            : sqlite::Save(*db_.DB, dto::RemoteDeltaCursorTable(), rec);
    if (!r) err = clienterror::Wrap(ErrSaveDeltaCursorFailed, sqlite::ToError(r.error()), "FailToSaveDeltaCursor");
  }
  timer.Record(EmptyContext(), tableName_, "SaveDeltaCursor", err);
  return err;
}

clienterror::Result<entity::RemoteDeltaCursor> RemoteDeltaCursorImpl::GetDeltaCursor(const runtime::Context& ctx,
                                                                                     const std::string& syncRootID) {
  ActionTimer timer;
  clienterror::Error err;
  entity::RemoteDeltaCursor out;
  {
    std::shared_lock lock(lock_);
    sqlite::QueryOptions q;
    // The sync root ID is matched against the row's id, so a cursor is found only if it was saved
    // with that value as its ID.
    q.where.And("id=?", {syncRootID});
    auto row = sqlite::First(*db_.DB, dto::RemoteDeltaCursorTable(), q);
    if (!row) {
      logprovider::WithContext(ctx, logger_).Warnf("GetDeltaInfo", log::String("ID", syncRootID));
      // A missing row also ends here: the result is ErrGetDeltaCursorFailed with
      // repo::ErrDeltaCursorNotFound as its cause.
      err = clienterror::Wrap(ErrGetDeltaCursorFailed, parseError(row.error()), "FailToGetDeltaCursor");
    } else {
      out = std::move(*row);
    }
  }
  timer.Record(EmptyContext(), tableName_, "GetDeltaCursor", err);
  if (err) return std::unexpected(err);
  return out;
}

clienterror::Error RemoteDeltaCursorImpl::Clear(const runtime::Context& ctx) {
  ActionTimer timer;
  clienterror::Error err;
  {
    std::unique_lock lock(lock_);
    logger_.Infof("ClearDeltaCursorRepo");
    // The condition is true for every row, so the delete empties the table but keeps the table
    // itself.
    sqlite::Where where;
    where.And("1=1");
    if (auto r = sqlite::Delete(*db_.DB, dto::RemoteDeltaCursorTable().Info(), where); !r) {
      logprovider::WithContext(ctx, logger_).Warnf("ClearErr", log::Error(sqlite::ToError(r.error())));
      // Returned without an operation code around it, unlike failures of the other two operations.
      err = parseError(r.error());
    }
  }
  timer.Record(EmptyContext(), tableName_, "Clear", err);
  return err;
}

}  // namespace sylvane::repoimpl
