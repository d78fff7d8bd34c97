#include "sylvane/infra/persistence/repoimpl/delta_cursor_repo.h"

#include <mutex>

#include "sylvane/domain/repo/errors.h"
#include "sylvane/infra/persistence/db/records.h"
#include "sylvane/infra/persistence/dto/models.h"
#include "sylvane/infra/persistence/repoimpl/errors.h"

namespace sylvane::repoimpl {

namespace ce = ::sylvane::clienterror;

std::expected<std::shared_ptr<RemoteDeltaCursorImpl>, ce::Error> NewRemoteDeltaCursorImpl(
    const db::SyncEngineDB& database, log::Logger logger) {
  auto repo = std::make_shared<RemoteDeltaCursorImpl>(database, std::move(logger));
  if (auto r = db::AutoMigrate(*database.DB, dto::RemoteDeltaCursorTable().Info()); !r)
    return std::unexpected(
        MigrateError(ErrNewDeltaCursorRepoFailed, r.error(), database.DBPath, "DbName", db::Database::kDialect));
  return repo;
}

RemoteDeltaCursorImpl::RemoteDeltaCursorImpl(db::SyncEngineDB database, log::Logger logger)
    : db_(std::move(database)), logger_(std::move(logger)) {}

ce::Error RemoteDeltaCursorImpl::parseError(const db::DbError& e) const {
  return ParseDbError(e, repo::ErrDeltaCursorNotFound, {}, UniqueMatch::kNone);
}

ce::Error RemoteDeltaCursorImpl::SaveDeltaCursor(const runtime::Context&, const entity::RemoteDeltaCursor& cursor) {
  ActionTimer timer;
  ce::Error err;
  {
    std::unique_lock lock(lock_);
    entity::RemoteDeltaCursor rec = cursor;
    auto r = rec.ID.empty() ? db::Insert(*db_.DB, dto::RemoteDeltaCursorTable(), rec)
                            : db::Save(*db_.DB, dto::RemoteDeltaCursorTable(), rec);
    if (!r) err = ce::Wrap(ErrSaveDeltaCursorFailed, db::ToError(r.error()), "FailToSaveDeltaCursor");
  }
  timer.Record(EmptyContext(), tableName_, "SaveDeltaCursor", err);
  return err;
}

std::expected<entity::RemoteDeltaCursor, ce::Error> RemoteDeltaCursorImpl::GetDeltaCursor(
    const runtime::Context& ctx, const std::string& syncRootID) {
  ActionTimer timer;
  ce::Error err;
  entity::RemoteDeltaCursor out;
  {
    std::shared_lock lock(lock_);
    db::QueryOptions q;
    q.where.And("id=?", {syncRootID});
    auto row = db::First(*db_.DB, dto::RemoteDeltaCursorTable(), q);
    if (!row) {
      logprovider::WithContext(ctx, logger_).Warnf("GetDeltaInfo", log::String("ID", syncRootID));
      err = ce::Wrap(ErrGetDeltaCursorFailed, parseError(row.error()), "FailToGetDeltaCursor");
    } else {
      out = std::move(*row);
    }
  }
  timer.Record(EmptyContext(), tableName_, "GetDeltaCursor", err);
  if (err) return std::unexpected(err);
  return out;
}

ce::Error RemoteDeltaCursorImpl::Clear(const runtime::Context& ctx) {
  ActionTimer timer;
  ce::Error err;
  {
    std::unique_lock lock(lock_);
    logger_.Infof("ClearDeltaCursorRepo");
    db::Where where;
    where.And("1=1");
    if (auto r = db::Delete(*db_.DB, dto::RemoteDeltaCursorTable().Info(), where); !r) {
      logprovider::WithContext(ctx, logger_).Warnf("ClearErr", log::Error(db::ToError(r.error())));
      err = parseError(r.error());
    }
  }
  timer.Record(EmptyContext(), tableName_, "Clear", err);
  return err;
}

}  // namespace sylvane::repoimpl
