/*
 * Stores sync mappings in SQLite, converting between the domain entity and its table row on the
 * way in and out. The database handle, the logger and the lock come from the SqliteStore base:
 * reads take the lock shared and writes take it exclusively. Every operation keeps one pattern, in
 * which the work and the error translation happen inside the locked scope, and the outcome is
 * recorded once the lock is released.
 */
#include "sylvane/infra/persistence/repoimpl/sync_mapping_repo.h"

#include <mutex>

#include "sylvane/infra/persistence/covertor/sync_mapping_convertor.h"
#include "sylvane/common/sqlite/records.h"
#include "sylvane/infra/persistence/dto/models.h"
#include "sylvane/infra/persistence/repoimpl/errors.h"

namespace sylvane::repoimpl {

clienterror::Result<std::shared_ptr<SyncMappingRepoImpl>> NewSyncMappingRepo(const sqlite::DatabaseFile& database,
                                                                             log::Logger logger) {
  // Migration comes first, so a repository exists only over a table that has its schema; a failure
  // returns the migration error and builds nothing.
  if (auto r = sqlite::AutoMigrate(*database.DB, dto::SyncMappingModelTable().Info()); !r)
    return std::unexpected(
        MigrateError(ErrNewSyncMappingRepoFailed, r.error(), database.DBPath, "DbName", "sync_mapping"));
  return std::make_shared<SyncMappingRepoImpl>(database, std::move(logger));
}

SyncMappingRepoImpl::SyncMappingRepoImpl(sqlite::DatabaseFile database, log::Logger logger)
    : SqliteStore(std::move(database), std::move(logger)) {}

// Gives database errors their domain meaning, such as not found or already exists. Each method
// then wraps the result in its own failure, so the cause and the operation are both kept.
clienterror::Error SyncMappingRepoImpl::parseError(const sqlite::DbError& e) const {
  return ParseDbError(e, repo::ErrSyncMappingNotFound, repo::ErrSyncMappingAlreadyExists, UniqueMatch::kPrefix);
}

// Works on its own copy of the mapping and a row made from it, so the caller's object is left as
// it was and only the error comes back.
clienterror::Error SyncMappingRepoImpl::InsertSyncMapping(const runtime::Context&, entity::SyncMapping mapping) {
  ActionTimer timer;
  clienterror::Error err;
  {
    std::unique_lock lock(lock_);
    auto row = covertor::ConvertToSyncMappingModel(mapping);
    if (auto r = sqlite::Insert(*db_.DB, dto::SyncMappingModelTable(), row); !r)
      err = clienterror::Wrap(ErrInsertSyncMappingFailed, parseError(r.error()), "FailToInsertSyncMapping");
  }
  timer.Record(EmptyContext(), tableName_, "insert", err);
  return err;
}

// Only the id of the mapping decides what is deleted; its other fields may be stale or unset.
clienterror::Error SyncMappingRepoImpl::DeleteSyncMapping(const runtime::Context&, entity::SyncMapping mapping) {
  ActionTimer timer;
  clienterror::Error err;
  {
    std::unique_lock lock(lock_);
    const auto row = covertor::ConvertToSyncMappingModel(mapping);
    sqlite::Where where;
    // An empty id gives no key condition, which the layer refuses.
    if (!row.ID.empty()) where.And("id=?", {row.ID});
    if (auto r = sqlite::Delete(*db_.DB, dto::SyncMappingModelTable().Info(), where); !r)
      err = clienterror::Wrap(ErrDeleteSyncMappingFailed, parseError(r.error()), "FailToDeleteSyncMapping");
  }
  timer.Record(EmptyContext(), tableName_, "delete", err);
  return err;
}

// The default-built mapping is returned only when no error was set, so a missing id shows up as an
// error and never as an empty mapping.
clienterror::Result<entity::SyncMapping> SyncMappingRepoImpl::GetSyncMapping(const runtime::Context&,
                                                                             const std::string& id) {
  ActionTimer timer;
  clienterror::Error err;
  entity::SyncMapping out;
  {
    std::shared_lock lock(lock_);
    sqlite::QueryOptions q;
    q.where.And("id=?", {id});
    auto row = sqlite::First(*db_.DB, dto::SyncMappingModelTable(), q);
    if (!row)
      err = clienterror::Wrap(ErrGetSyncMappingFailed, parseError(row.error()), "FailToGetSyncMappingByID");
    else
      out = covertor::ConvertToSyncMapping(*row);
  }
  timer.Record(EmptyContext(), tableName_, "get", err);
  if (err) return std::unexpected(err);
  return out;
}

namespace {
// Maps each type an update may carry to what a column can hold: text stays text, true becomes 1
// and false 0, and any other type is cast to a 64-bit integer. A new variant type that cannot be
// cast that way fails to compile here.
sqlite::Value ToDbValue(const repo::UpdateValue& v) {
  return std::visit(
      [](const auto& x) -> sqlite::Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>)
          return x;
        else if constexpr (std::is_same_v<X, bool>)
          return static_cast<std::int64_t>(x ? 1 : 0);
        else
          return static_cast<std::int64_t>(x);
      },
      v);
}
}  // namespace

// Changes only the columns that the options name, in the row with this id, so callers need not
// read and rewrite the whole mapping.
clienterror::Error SyncMappingRepoImpl::UpdateSyncMapping(const runtime::Context&, const std::string& id,
                                                          const std::vector<repo::UpdateOptFunc>& opts) {
  ActionTimer timer;
  clienterror::Error err;
  {
    std::unique_lock lock(lock_);
    repo::UpdateOpt set;
    // Each option adds its columns to the same set, and null options are skipped. Column names
    // pass through unchanged; only the values are converted.
    for (const auto& opt : opts)
      if (opt) opt(set);
    sqlite::Assignments assignments;
    for (const auto& [column, value] : set) assignments.emplace_back(column, ToDbValue(value));
    sqlite::Where where;
    where.And("id=?", {id});
    if (auto r = sqlite::UpdateColumns(*db_.DB, dto::SyncMappingModelTable().Info(), where, assignments); !r)
      err = clienterror::Wrap(ErrUpdateSyncMappingFailed, parseError(r.error()), "FailToUpdateSyncMapping");
  }
  timer.Record(EmptyContext(), tableName_, "update", err);
  return err;
}

clienterror::Result<std::vector<entity::SyncMapping>> SyncMappingRepoImpl::ListSyncMapping(
    const runtime::Context&, const std::vector<repo::ListOptFunc>& opts) {
  ActionTimer timer;
  clienterror::Error err;
  std::vector<entity::SyncMapping> out;
  {
    std::shared_lock lock(lock_);
    repo::ListOption option;
    for (const auto& opt : opts)
      if (opt) opt(option);
    auto rows = sqlite::Find(*db_.DB, dto::SyncMappingModelTable(), {});
    if (!rows) {
      err = clienterror::Wrap(ErrListSyncMappingFailed, parseError(rows.error()), "FailToListSyncMapping");
    } else {
      // Rows are converted in the order they were read. A failed read leaves out empty and returns
      // the error, so a caller never sees a partial list.
      out.reserve(rows->size());
      for (const auto& row : *rows) out.push_back(covertor::ConvertToSyncMapping(row));
    }
  }
  timer.Record(EmptyContext(), tableName_, "list", err);
  if (err) return std::unexpected(err);
  return out;
}

}  // namespace sylvane::repoimpl
