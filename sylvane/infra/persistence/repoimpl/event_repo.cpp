#include "sylvane/infra/persistence/repoimpl/event_repo.h"

#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "sylvane/domain/repo/errors.h"
#include "sylvane/common/sqlite/records.h"
#include "sylvane/infra/persistence/dto/models.h"
#include "sylvane/infra/persistence/repoimpl/errors.h"

namespace sylvane::repoimpl {

namespace {

const sqlite::Model<fsevent::Event>& EventModel() { return dto::EventTable(); }

// Why a stored local path cannot be handed out, or empty when it can: it
// must be absolute, free of NUL and never climb with "..".
std::string_view UnsoundLocalPath(const std::string& path) {
  if (path.empty()) return "EmptyPath";
  if (path.front() != '/') return "RelativePath";
  if (path.find('\0') != std::string::npos) return "NulInPath";
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..") return "ClimbingPath";
    start = end + 1;
  }
  return {};
}

// One read of the store: the rows that decode into sound events, and the
// row ids of those that do not, with why.
struct ReadBatch {
  EventList events;
  std::vector<std::int64_t> rowIds;  // of every row read, sound or not
  std::vector<std::pair<std::int64_t, std::string>> damaged;
};

// Reads up to `limit` rows with their row ids, so a row whose key itself is
// damaged can still be removed.
sqlite::DbResult<ReadBatch> ReadRows(sqlite::Database& db, const sqlite::Where& where, std::string_view order,
                                     int limit, bool localPaths) {
  const auto& m = EventModel();
  const auto& cols = m.Info().Columns();
  std::string sql = "SELECT rowid";
  for (const auto& c : cols) sql += "," + sqlite::QuoteIdent(c.name);
  sql += " FROM " + sqlite::QuoteIdent(m.Table());
  if (!where.sql.empty()) sql += " WHERE " + where.sql;
  if (!order.empty()) sql += " ORDER BY " + std::string(order);
  sql += " LIMIT ?";
  std::vector<sqlite::Value> args = where.args;
  args.emplace_back(std::in_place_type<std::int64_t>, limit);
  ReadBatch out;
  auto r = db.Query(sql, args, [&](const sqlite::Row& row) {
    std::int64_t id = 0;
    if (auto v = row.Get(0); std::holds_alternative<std::int64_t>(v)) id = std::get<std::int64_t>(v);
    out.rowIds.push_back(id);
    auto evt = std::make_shared<fsevent::Event>();
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (!m.Set(*evt, i, row.Get(static_cast<int>(i + 1)))) {
        out.damaged.emplace_back(id, "BadColumn:" + cols[i].name);
        return true;
      }
    }
    if (evt->ID.Epoch == 0 && evt->ID.Num == 0) {
      out.damaged.emplace_back(id, "NoEventID");
      return true;
    }
    if (localPaths) {
      std::string_view why = UnsoundLocalPath(evt->Path);
      if (why.empty() && !evt->MoveFromPath.empty()) why = UnsoundLocalPath(evt->MoveFromPath);
      if (!why.empty()) {
        out.damaged.emplace_back(id, std::string(why));
        return true;
      }
    }
    out.events.push_back(std::move(evt));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

sqlite::Where RowIdsIn(const std::vector<std::int64_t>& ids) {
  std::string cond = "rowid IN (";
  std::vector<sqlite::Value> args;
  args.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    cond += i ? ",?" : "?";
    args.emplace_back(std::in_place_type<std::int64_t>, ids[i]);
  }
  cond += ")";
  sqlite::Where where;
  where.And(std::move(cond), std::move(args));
  return where;
}

// Reads up to n sound events and removes every row read, damaged ones
// included: a row that cannot be used would otherwise block the store for
// good. Each damaged row is logged as it goes; `damaged` tells the caller
// to ask for a rescan (outside its lock), since the change it stood for is
// lost. With the lock held.
clienterror::Result<EventList> TakeEvents(sqlite::Database& db, const log::Logger& logger, const EventRepoOptions& opt,
                                          const sqlite::Where& where, std::string_view order, int n,
                                          std::int64_t& count, bool& damaged,
                                          const std::function<clienterror::Error(const sqlite::DbError&)>& failed) {
  EventList events;
  while (static_cast<int>(events.size()) < n) {
    const int want = n - static_cast<int>(events.size());
    auto batch = ReadRows(db, where, order, want, opt.localPaths);
    // Events already taken out of the store are handed out all the same.
    if (!batch) {
      if (!events.empty()) break;
      return std::unexpected(failed(batch.error()));
    }
    if (batch->rowIds.empty()) break;
    // Rows that could not be removed stay queued and are not handed out:
    // handing them out too would deliver them twice.
    auto removed = sqlite::Delete(db, EventModel().Info(), RowIdsIn(batch->rowIds));
    if (!removed) {
      if (!events.empty()) break;
      return std::unexpected(failed(removed.error()));
    }
    count -= *removed;
    for (const auto& [rowId, why] : batch->damaged) {
      logger.Warnf("DamagedEventDropped", log::Int64("RowID", rowId), log::String("Reason", why));
    }
    damaged = damaged || !batch->damaged.empty();
    for (auto& e : batch->events) events.push_back(std::move(e));
    if (static_cast<int>(batch->rowIds.size()) < want) break;
  }
  return events;
}

}  // namespace

// ---- EventRepoImpl ----

clienterror::Result<std::shared_ptr<EventRepoImpl>> NewEventRepo(const sqlite::DatabaseFile& database,
                                                                 log::Logger logger, EventRepoOptions opt) {
  if (auto r = sqlite::AutoMigrate(*database.DB, EventModel().Info()); !r)
    return std::unexpected(MigrateError(ErrNewEventRepoFailed, r.error(), database.DBPath, "DbName", "events"));
  auto repo = std::make_shared<EventRepoImpl>(database, std::move(logger));
  repo->opt_ = std::move(opt);
  auto n = repo->getEvtCount();
  if (!n) return std::unexpected(n.error());
  repo->evtCnt_ = *n;
  return repo;
}

EventRepoImpl::EventRepoImpl(sqlite::DatabaseFile database, log::Logger logger)
    : db_(std::move(database)), logger_(std::move(logger)) {}

clienterror::Error EventRepoImpl::parseError(const sqlite::DbError& e) const {
  return ParseDbError(e, repo::ErrEventNotFound, repo::ErrEventAlreadyExists, UniqueMatch::kContains);
}

clienterror::Result<std::int64_t> EventRepoImpl::getEvtCount() {
  std::shared_lock lock(lock_);
  auto n = sqlite::Count(*db_.DB, EventModel().Info());
  if (!n)
    return std::unexpected(clienterror::Wrap(ErrGetEvtCountFailed, sqlite::ToError(n.error()), "FailToGetEvtCount"));
  return *n;
}

clienterror::Error EventRepoImpl::SaveEventList(const runtime::Context&, const EventList& events) {
  std::unique_lock lock(lock_);
  for (const auto& evt : events) {
    if (!evt) continue;
    if (auto r = sqlite::Insert(*db_.DB, EventModel(), *evt); !r)
      return clienterror::Wrap(ErrSaveEventFailed, parseError(r.error()), "FailToSaveEvent");
    ++evtCnt_;
  }
  return {};
}

clienterror::Result<EventList> EventRepoImpl::PopEvent(const runtime::Context&, int n) {
  bool damaged = false;
  std::unique_lock lock(lock_);
  auto events = TakeEvents(*db_.DB, logger_, opt_, {}, "id", n, evtCnt_, damaged, [this](const sqlite::DbError& e) {
    return clienterror::Wrap(ErrPopEventFailed, parseError(e), "FailToPopEvent");
  });
  lock.unlock();
  if (damaged && opt_.onDamaged) opt_.onDamaged();
  return events;
}

clienterror::Error EventRepoImpl::Clear(const runtime::Context&) {
  std::unique_lock lock(lock_);
  sqlite::Where where;
  where.And("1=1");
  if (auto r = sqlite::Delete(*db_.DB, EventModel().Info(), where); !r)
    return clienterror::Wrap(ErrClearEventFailed, parseError(r.error()), "FailToClearEvent");
  evtCnt_ = 0;
  return {};
}

std::int64_t EventRepoImpl::GetEvtCount(const runtime::Context&) {
  std::shared_lock lock(lock_);
  return evtCnt_;
}

// ---- RetryEventRepoImpl ----

clienterror::Result<std::shared_ptr<RetryEventRepoImpl>> NewRetryEventRepo(const sqlite::DatabaseFile& database,
                                                                           log::Logger logger, EventRepoOptions opt) {
  auto has = sqlite::HasTable(*database.DB, EventModel().Table());
  sqlite::DbStatus created;
  if (!has)
    created = std::unexpected(has.error());
  else if (!*has)
    created = sqlite::CreateTable(*database.DB, EventModel().Info());
  if (!created)
    return std::unexpected(MigrateError(ErrNewEventRepoFailed, created.error(), database.DBPath, "DbName", "events"));
  auto repo = std::make_shared<RetryEventRepoImpl>(database, std::move(logger));
  repo->opt_ = std::move(opt);
  auto n = repo->getEvtCount();
  if (!n) return std::unexpected(n.error());
  repo->evtCnt_ = *n;
  return repo;
}

RetryEventRepoImpl::RetryEventRepoImpl(sqlite::DatabaseFile database, log::Logger logger)
    : db_(std::move(database)), logger_(std::move(logger)) {}

clienterror::Error RetryEventRepoImpl::parseError(const sqlite::DbError& e) const {
  return ParseDbError(e, repo::ErrEventNotFound, repo::ErrEventAlreadyExists, UniqueMatch::kContains);
}

clienterror::Result<std::int64_t> RetryEventRepoImpl::getEvtCount() {
  std::shared_lock lock(lock_);
  auto n = sqlite::Count(*db_.DB, EventModel().Info());
  if (!n) {
    logger_.Warnf("GetEvtCountFailed", log::Error(sqlite::ToError(n.error())));
    return std::unexpected(parseError(n.error()));
  }
  return *n;
}

clienterror::Error RetryEventRepoImpl::SaveEventList(const runtime::Context& ctx, const EventList& events) {
  std::unique_lock lock(lock_);
  std::vector<fsevent::Event> rows;
  rows.reserve(events.size());
  for (const auto& evt : events)
    if (evt) rows.push_back(*evt);
  if (auto r = sqlite::InsertMany(*db_.DB, EventModel(), rows); !r) {
    const auto err = sqlite::ToError(r.error());
    logprovider::WithContext(ctx, logger_).Errorf("FailToSaveEventList", log::Error(err));
    return err;
  }
  evtCnt_ += static_cast<std::int64_t>(rows.size());
  return {};
}

clienterror::Result<EventList> RetryEventRepoImpl::PopEvent(const runtime::Context& ctx, int n) {
  // One lock over listing and removing: two callers must never both take
  // the same due events. A time that is not a stored time text is read too,
  // so that a damaged row is found and not left to wait for ever.
  std::unique_lock lock(lock_);
  sqlite::Where where;
  where.And(
      "(next_retry_time < ? OR typeof(next_retry_time) <> 'text' OR "
      "next_retry_time NOT GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]*')",
      {dto::TimeArg(DbNow(*db_.DB))});
  bool damaged = false;
  auto events =
      TakeEvents(*db_.DB, logger_, opt_, where, {}, n, evtCnt_, damaged, [this, &ctx](const sqlite::DbError& e) {
        logprovider::WithContext(ctx, logger_).Errorf("FailToPopEventList", log::Error(sqlite::ToError(e)));
        return parseError(e);
      });
  lock.unlock();
  if (events && !events->empty())
    logger_.Infof("PopEventList", log::Int64("count", static_cast<std::int64_t>(events->size())));
  if (damaged && opt_.onDamaged) opt_.onDamaged();
  return events;
}

clienterror::Error RetryEventRepoImpl::Clear(const runtime::Context& ctx) {
  std::unique_lock lock(lock_);
  sqlite::Where where;
  where.And("1=1");
  if (auto r = sqlite::Delete(*db_.DB, EventModel().Info(), where); !r) {
    logprovider::WithContext(ctx, logger_).Errorf("ClearErr", log::Error(sqlite::ToError(r.error())));
    return parseError(r.error());
  }
  evtCnt_ = 0;
  return {};
}

std::int64_t RetryEventRepoImpl::GetEvtCount(const runtime::Context&) {
  std::shared_lock lock(lock_);
  return evtCnt_;
}

}  // namespace sylvane::repoimpl
