/*
 * Stores a mapping's history and keeps the row count in memory, so that asking for it runs no
 * query. The factory migrates the table, counts it once and trims it if it is too long; from then
 * on an insert adds one and a delete subtracts the rows SQLite reports, under the same lock as the
 * write. Timed methods hold the lock in an inner block and record their metric after it, so the
 * recording does not hold up other callers.
 */
#include "sylvane/infra/persistence/repoimpl/history_repo.h"

#include <mutex>

#include "sylvane/common/sqlite/records.h"
#include "sylvane/infra/persistence/dto/models.h"
#include "sylvane/infra/persistence/repoimpl/errors.h"

namespace sylvane::repoimpl {

namespace {
const sqlite::Model<entity::HistoryEntry>& HistoryModel() { return dto::HistoryEntryTable(); }
}  // namespace

clienterror::Result<std::shared_ptr<HistoryRepoImpl>> NewHistoryRepo(const sqlite::DatabaseFile& database,
                                                                     log::Logger logger) {
  if (auto r = sqlite::AutoMigrate(*database.DB, HistoryModel().Info()); !r)
    return std::unexpected(
        MigrateError(ErrNewHistoryRepoFailed, r.error(), database.DBPath, "DbName", "history_entries"));
  auto repo = std::make_shared<HistoryRepoImpl>(database, std::move(logger));
  // Must come before the trim, which subtracts what it deletes from this count. The assignment
  // needs no lock, as nobody else has the repository yet.
  repo->historyCnt_ = repo->getHistoryCount();
  // A trim that fails does not fail the opening; the repository then starts with the full table.
  if (repo->historyCnt_ >= HistoryRepoImpl::kTrimThreshold) (void)repo->bulkDeleteHistory();
  return repo;
}

HistoryRepoImpl::HistoryRepoImpl(sqlite::DatabaseFile database, log::Logger logger)
    : SqliteStore(std::move(database), std::move(logger)) {}

// A failed count is logged and read as 0, which also keeps NewHistoryRepo from trimming.
std::int64_t HistoryRepoImpl::getHistoryCount() {
  ActionTimer timer;
  clienterror::Error err;
  std::int64_t n = 0;
  {
    std::shared_lock lock(lock_);
    auto r = sqlite::Count(*db_.DB, HistoryModel().Info());
    if (!r) {
      err = sqlite::ToError(r.error());
      logger_.Warnf("GetHistoryCountFailed", log::Error(err));
    } else {
      n = *r;
    }
  }
  timer.Record(EmptyContext(), tableName_, "getHistoryCount", err);
  return n;
}

// Cuts by id, not by counting rows: with 150000 as the highest id and kKeepNewest at 10000, ids up
// to 140000 go and 140001 to 150000 stay. Where ids have gaps, fewer than kKeepNewest rows remain.
std::int64_t HistoryRepoImpl::bulkDeleteHistory() {
  ActionTimer timer;
  std::int64_t deleted = 0;
  {
    std::unique_lock lock(lock_);
    sqlite::QueryOptions newest;
    newest.order.push_back({"id", true});
    auto top = sqlite::First(*db_.DB, HistoryModel(), newest);
    if (!top) {
      logger_.Warnf("GetHistoryCountFailed", log::Error(sqlite::ToError(top.error())));
    } else {
      sqlite::Where where;
      where.And("id <= ?", {static_cast<std::int64_t>(top->ID) - kKeepNewest});
      if (auto r = sqlite::Delete(*db_.DB, HistoryModel().Info(), where)) deleted = *r;
    }
    log::GetDefaultLogger().Infof("Deleted history Count", log::Int64("DeleteRows", deleted));
    // `deleted` is still 0 if either statement failed, so the count then stays as it was.
    historyCnt_ -= deleted;
  }
  timer.Record(EmptyContext(), tableName_, "bulkDeleteHistory", {});
  return deleted;
}

// Takes the entry by value and returns that copy as the insert left it; the caller's own object is
// unchanged.
clienterror::Result<entity::HistoryEntry> HistoryRepoImpl::InsertHistory(const runtime::Context& ctx,
                                                                         entity::HistoryEntry entry) {
  ActionTimer timer;
  clienterror::Error err;
  // The caller gets the plain database error, while the metric gets the same error wrapped in the
  // operation's code.
  clienterror::Error metricErr;
  {
    std::unique_lock lock(lock_);
    if (auto r = sqlite::Insert(*db_.DB, HistoryModel(), entry); !r) {
      err = sqlite::ToError(r.error());
      metricErr = clienterror::Wrap(ErrInsertHistoryFailed, err, "FailToInsertHistory");
    } else {
      ++historyCnt_;
    }
  }
  timer.Record(ctx, tableName_, "insert", metricErr);
  if (err) return std::unexpected(err);
  return entry;
}

// The set filters must all hold, and the time range includes its start but not its end. The
// closing "1=1" keeps the condition non-empty, so an `opt` without filters empties the table.
clienterror::Error HistoryRepoImpl::ClearHistory(const runtime::Context& ctx, const repo::ClearOption& opt) {
  ActionTimer timer;
  clienterror::Error err;
  clienterror::Error metricErr;
  {
    std::unique_lock lock(lock_);
    sqlite::Where where;
    if (opt.FromTime()) where.And("end_time >= ?", {dto::TimeArg(*opt.FromTime())});
    if (opt.ToTime()) where.And("end_time < ?", {dto::TimeArg(*opt.ToTime())});
    if (opt.Action()) where.And("action = ?", {*opt.Action()});
    if (opt.Direction()) where.And("direction=?", {*opt.Direction()});
    where.And("1=1");
    auto r = sqlite::Delete(*db_.DB, HistoryModel().Info(), where);
    if (!r) {
      err = sqlite::ToError(r.error());
      metricErr = clienterror::Wrap(ErrClearHistoryFailed, err, "FailToClearHistory");
    } else {
      historyCnt_ -= *r;
    }
  }
  timer.Record(ctx, tableName_, "clear", metricErr);
  return err;
}

// An id that does not exist is no error: no row is deleted and the count stays the same.
clienterror::Error HistoryRepoImpl::DeleteHistory(const runtime::Context& ctx, std::uint32_t id) {
  ActionTimer timer;
  clienterror::Error err;
  {
    std::unique_lock lock(lock_);
    sqlite::Where where;
    where.And("id = ?", {static_cast<std::int64_t>(id)});
    auto r = sqlite::Delete(*db_.DB, HistoryModel().Info(), where);
    if (!r)
      err = clienterror::Wrap(ErrDeleteHistoryFailed, sqlite::ToError(r.error()), "FailToDeleteHistory");
    else
      historyCnt_ -= *r;
  }
  timer.Record(ctx, tableName_, "clear", err);
  return err;
}

// From 200 to 400 lists entries that ended at 200 or 300 but not one that ended at 400, so
// adjoining ranges share no entry.
clienterror::Result<std::vector<entity::HistoryEntry>> HistoryRepoImpl::ListHistory(
    const runtime::Context& ctx, const repo::ListHistoryOption& opt) {
  ActionTimer timer;
  clienterror::Error err;
  clienterror::Error metricErr;
  std::vector<entity::HistoryEntry> out;
  {
    std::shared_lock lock(lock_);
    sqlite::QueryOptions q;
    if (opt.State) q.where.And("state= ? ", {static_cast<std::int64_t>(*opt.State)});
    if (opt.FromTime) q.where.And("end_time >= ?", {dto::TimeArg(*opt.FromTime)});
    if (opt.ToTime) q.where.And("end_time < ?", {dto::TimeArg(*opt.ToTime)});
    if (opt.Action) q.where.And("action=?", {*opt.Action});
    if (opt.Direction) q.where.And("direction=?", {*opt.Direction});
    // One column and a direction; anything else is refused, never run.
    std::optional<sqlite::OrderTerm> order;
    if (opt.OrderBy) order = HistoryModel().Info().ParseOrderTerm(*opt.OrderBy);
    if (order) q.order.push_back(std::move(*order));
    q.limit = opt.Limit;
    q.offset = opt.Offset;
    // `order` is empty both when none was asked for and when the text was refused; checking
    // OrderBy as well tells these apart, and a refusal runs no query.
    if (opt.OrderBy && !order) {
      err = clienterror::New(ErrInvalidOrderBy, "InvalidOrderBy", "OrderBy", *opt.OrderBy);
      metricErr = clienterror::Wrap(ErrListHistoryFailed, err, "FailToListHistory");
    } else if (auto rows = sqlite::Find(*db_.DB, HistoryModel(), q); !rows) {
      err = sqlite::ToError(rows.error());
      metricErr = clienterror::Wrap(ErrListHistoryFailed, err, "FailToListHistory");
    } else {
      out = std::move(*rows);
    }
  }
  timer.Record(ctx, tableName_, "list", metricErr);
  if (err) return std::unexpected(err);
  return out;
}

// Reflects changes made through this object. Rows written to the file by other means are counted
// at the next opening.
std::int64_t HistoryRepoImpl::GetHistoryCount(const runtime::Context&) {
  std::shared_lock lock(lock_);
  return historyCnt_;
}

clienterror::Error HistoryRepoImpl::Close(const runtime::Context&) { return db_.Close(); }

}  // namespace sylvane::repoimpl
