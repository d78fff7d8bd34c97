/*
 * Stores folder scan records in SQLite through one template that serves both the upload and the
 * download store. Each operation builds a condition or query, runs it under the store lock and
 * turns a database failure into a logged client error. The record type picks the table model at
 * compile time, and also the few places where the twins differ, such as the handling of a failed
 * insert. The factories at the end open the database and hand it to the store, which owns it from
 * then on.
 */
#include "sylvane/common/datatransfer/dao/scan_task_dao.h"

#include <mutex>
#include <type_traits>

#include "sylvane/common/datatransfer/dao/codecs.h"
#include "sylvane/common/datatransfer/dao/models.h"
#include "sylvane/common/sqlite/records.h"
#include "sylvane/common/utils/utils.h"

namespace sylvane::datatransfer::dao {

namespace {

template <class Record>
constexpr bool kIsUpload = std::is_same_v<Record, model::UploadScanTask>;

// The two branches return different types, so the choice has to be made by if constexpr: with a
// plain if, the branch not taken would fail to compile.
template <class Record>
const sqlite::Model<Record>& ScanModel() {
  if constexpr (kIsUpload<Record>) {
    return UploadScanModel();
  } else {
    return DownloadScanModel();
  }
}

// Ends the operation's span on every way out; no span when `name` is null.
struct ScanSpan {
  // Methods declare this before their lock, so the span also covers the wait for the lock and ends
  // after the lock is released.
  ScanSpan(const runtime::Context& ctx, const char* name) {
    if (name) span = utils::Start(ctx, name).second;
  }
  ~ScanSpan() { span.End(); }
  trace::Span span;
};

}  // namespace

// The caller's record is changed before the insert is tried, so it keeps the new TaskID and
// CreateTime even when the insert fails. Duplicates are found by the database refusing the row,
// not by a lookup beforehand.
template <class Record>
clienterror::Error ScanTaskDao<Record>::InsertScanTask(const runtime::Context& ctx, Record& rec) {
  ScanSpan span(ctx, "InsertScanTask");
  std::unique_lock lock(daoLock_);
  rec.TaskID = rec.GetTaskID();
  rec.CreateTime = clock_->Now();
  auto r = sqlite::Insert(*db_.DB, ScanModel<Record>(), rec);
  if (r) return {};
  auto err = sqlite::ToError(r.error());
  logger_.Errorf("FailToInsertTransferTask", log::Error(err), log::String("TaskID", rec.TaskID));
  // An upload duplicate returns straight from here, before ParseError. Download failures are
  // recorded on the span and leave the mapping, duplicates included, to ParseError.
  if constexpr (kIsUpload<Record>) {
    // Keep this check: any unique-key text counts as an existing scan.
    if (err.Text().find("Uni") != std::string::npos) return ErrorTaskAlreadyExisted;
  } else {
    span.span.RecordError(err.Text());
  }
  return ParseError(err);
}

// Only TaskID is read from the record, so it must hold the stored id, as it does after
// InsertScanTask or GetScanTask.
template <class Record>
clienterror::Error ScanTaskDao<Record>::DeleteScanTask(const runtime::Context& ctx, const Record& rec) {
  ScanSpan span(ctx, "DeleteScanTask");
  std::unique_lock lock(daoLock_);
  sqlite::Where where;
  where.And("task_id = ?", {rec.TaskID});
  if (auto n = sqlite::Delete(*db_.DB, ScanModel<Record>().Info(), where); !n) {
    auto err = sqlite::ToError(n.error());
    logger_.Errorf("FailToInsertTransferTask", log::Error(err), log::String("TaskID", rec.TaskID));
    return ParseError(err);
  }
  return {};
}

template <class Record>
clienterror::Error ScanTaskDao<Record>::DeleteAll(const runtime::Context& ctx) {
  ScanSpan span(ctx, "DeleteAll");
  std::unique_lock lock(daoLock_);
  // A condition that holds for every row, so the whole table is emptied while the table itself
  // stays.
  sqlite::Where where;
  where.And("1 = 1");
  if (auto n = sqlite::Delete(*db_.DB, ScanModel<Record>().Info(), where); !n) {
    auto err = sqlite::ToError(n.error());
    logger_.Errorf("FailedToDeleteAllTask", log::Error(err));
    return ParseError(err);
  }
  return {};
}

template <class Record>
clienterror::Result<Record> ScanTaskDao<Record>::GetScanTask(const runtime::Context& ctx, const std::string& id) {
  // Only the upload store traces this read; the null name leaves the download one without a span.
  ScanSpan span(ctx, kIsUpload<Record> ? "GetScanTask" : nullptr);
  std::shared_lock lock(daoLock_);
  sqlite::QueryOptions q;
  q.where.And("task_id = ?", {id});
  auto rec = sqlite::First(*db_.DB, ScanModel<Record>(), q);
  // An id that is not stored also ends here: it is logged and returned as an error, not as an
  // empty record.
  if (!rec) {
    auto err = ParseError(sqlite::ToError(rec.error()));
    logger_.Errorf("FailToGetTransferTask", log::Error(err), log::String("TaskID", id));
    return std::unexpected(err);
  }
  return std::move(*rec);
}

template <class Record>
clienterror::Result<std::vector<Record>> ScanTaskDao<Record>::ListScanTask(const runtime::Context&,
                                                                           const ListTaskOption& opt) {
  // The result is held rather than returned at once, so a refused order and a failed query share
  // the log line and return at the end. A refused order never takes the lock or reaches the
  // database.
  clienterror::Error err = CheckOrderBy(opt.Base.OrderBy, ScanTaskOrderColumns());
  sqlite::QueryOptions q;
  if (opt.Base.Limit > 0) q.limit = opt.Base.Limit;
  if (opt.Base.Offset > 0) q.offset = opt.Base.Offset;
  for (const auto& t : opt.Base.OrderBy)
    q.order.push_back(sqlite::OrderTerm{t.Column, t.Direction == SortDirection::kDesc});
  if (opt.States.size() == 1) {
    q.where.And("state=?", {static_cast<std::int64_t>(opt.States.front())});
  } else if (!opt.States.empty()) {
    // One placeholder per state, with the values bound separately: three states give "state in
    // (?,?,?)" and three arguments in the same order. An empty list adds no condition, since "in
    // ()" would match no rows.
    std::string sql = "state in (";
    std::vector<sqlite::Value> args;
    for (std::size_t i = 0; i < opt.States.size(); ++i) {
      sql += i ? ",?" : "?";
      args.emplace_back(static_cast<std::int64_t>(opt.States[i]));
    }
    q.where.And(sql + ")", std::move(args));
  }
  if (!err) {
    std::shared_lock lock(daoLock_);
    auto rows = sqlite::Find(*db_.DB, ScanModel<Record>(), q);
    if (rows) return std::move(*rows);
    err = ParseError(sqlite::ToError(rows.error()));
  }
  logger_.Errorf("FailToListTransferTask", log::Error(err));
  return std::unexpected(err);
}

// Only fields set in the option become assignments, so an unset one keeps its stored value. The
// row is picked by task_id alone.
template <class Record>
clienterror::Error ScanTaskDao<Record>::UpdateTask(const runtime::Context& ctx, const std::string& id,
                                                   const UpdateTaskOption& opt) {
  ScanSpan span(ctx, "UpdateTask");
  sqlite::Assignments set;
  if (opt.State) set.emplace_back("state", static_cast<std::int64_t>(*opt.State));
  if (opt.Error) set.emplace_back("error", *opt.Error);
  if (opt.IsPaused) set.emplace_back("is_paused", std::int64_t{*opt.IsPaused});
  std::unique_lock lock(daoLock_);
  sqlite::Where where;
  where.And("task_id = ?", {id});
  if (auto n = sqlite::UpdateColumns(*db_.DB, ScanModel<Record>().Info(), where, set); !n) {
    auto err = sqlite::ToError(n.error());
    logger_.Errorf("FailToUpdateTask", log::Error(err), log::String("TaskID", id));
    return ParseError(err);
  }
  return {};
}

// Touches only rows that are paused now, and changes nothing but the flag; their state stays as it
// was.
template <class Record>
clienterror::Error ScanTaskDao<Record>::ResumeAll(const runtime::Context&) {
  std::unique_lock lock(daoLock_);
  sqlite::Where where;
  where.And("is_paused = ?", {std::int64_t{1}});
  if (auto n = sqlite::UpdateColumns(*db_.DB, ScanModel<Record>().Info(), where, {{"is_paused", std::int64_t{0}}});
      !n) {
    auto err = sqlite::ToError(n.error());
    logger_.Errorf(kIsUpload<Record> ? "FailToUpdateTask" : "FailToResumeAll", log::Error(err));
    return ParseError(err);
  }
  return {};
}

// The member bodies are visible only in this file and the header declares these instances extern,
// so a further record type needs its line in both places or it will not link.
template class ScanTaskDao<model::UploadScanTask>;
template class ScanTaskDao<model::DownloadScanTask>;

// A database that fails to open gives its error and no store. On success the handle moves into the
// store, which the caller then owns.
clienterror::Result<std::unique_ptr<UploadScanTaskDao>> NewUploadScanTaskDao(const std::string& dir, log::Logger logger,
                                                                             bool inMemory,
                                                                             std::shared_ptr<runtime::Clock> clock) {
  auto db = NewTransferDB(dir, "ust", inMemory, {&UploadScanModel().Info()});
  if (!db) return std::unexpected(db.error());
  return std::make_unique<UploadScanTaskDao>(std::move(*db), std::move(logger), std::move(clock));
}

clienterror::Result<std::unique_ptr<DownloadScanTaskDao>> NewDownloadScanTaskDao(
    const std::string& dir, log::Logger logger, bool inMemory, std::shared_ptr<runtime::Clock> clock) {
  auto db = NewTransferDB(dir, "dst", inMemory, {&DownloadScanModel().Info()});
  if (!db) return std::unexpected(db.error());
  return std::make_unique<DownloadScanTaskDao>(std::move(*db), std::move(logger), std::move(clock));
}

}  // namespace sylvane::datatransfer::dao
