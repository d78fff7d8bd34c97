#include "sylvane/infra/persistence/repoimpl/event_repo.h"

#include <mutex>

#include "sylvane/domain/repo/errors.h"
#include "sylvane/infra/persistence/db/records.h"
#include "sylvane/infra/persistence/dto/models.h"
#include "sylvane/infra/persistence/repoimpl/errors.h"

namespace sylvane::repoimpl {

namespace ce = ::sylvane::clienterror;

namespace {

const db::Model<fsevent::Event>& Table() { return dto::EventTable(); }

// "id IN (?,...)" over the events' stored ids.
db::Where IdsIn(const EventList& events) {
  std::string cond = "id IN (";
  std::vector<db::Value> ids;
  ids.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    cond += i ? ",?" : "?";
    ids.push_back(db::Blob{events[i]->ID.Value()});
  }
  cond += ")";
  db::Where where;
  where.And(std::move(cond), std::move(ids));
  return where;
}

EventList ToPtrs(std::vector<fsevent::Event>&& rows) {
  EventList out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::make_shared<fsevent::Event>(std::move(r)));
  return out;
}

}  // namespace

// ---- EventRepoImpl ----

std::expected<std::shared_ptr<EventRepoImpl>, ce::Error> NewEventRepo(const db::SyncEngineDB& database,
                                                                     log::Logger logger) {
  if (auto r = db::AutoMigrate(*database.DB, Table().Info()); !r)
    return std::unexpected(MigrateError(ErrNewEventRepoFailed, r.error(), database.DBPath, "DbName", "events"));
  auto repo = std::make_shared<EventRepoImpl>(database, std::move(logger));
  auto n = repo->getEvtCount();
  if (!n) return std::unexpected(n.error());
  repo->evtCnt_ = *n;
  return repo;
}

EventRepoImpl::EventRepoImpl(db::SyncEngineDB database, log::Logger logger)
    : db_(std::move(database)), logger_(std::move(logger)) {}

ce::Error EventRepoImpl::parseError(const db::DbError& e) const {
  return ParseDbError(e, repo::ErrEventNotFound, repo::ErrEventAlreadyExists, UniqueMatch::kContains);
}

std::expected<std::int64_t, ce::Error> EventRepoImpl::getEvtCount() {
  std::shared_lock lock(lock_);
  auto n = db::Count(*db_.DB, Table().Info());
  if (!n) return std::unexpected(ce::Wrap(ErrGetEvtCountFailed, db::ToError(n.error()), "FailToGetEvtCount"));
  return *n;
}

ce::Error EventRepoImpl::SaveEventList(const runtime::Context&, const EventList& events) {
  std::unique_lock lock(lock_);
  for (const auto& evt : events) {
    if (!evt) continue;
    if (auto r = db::Insert(*db_.DB, Table(), *evt); !r)
      return ce::Wrap(ErrSaveEventFailed, parseError(r.error()), "FailToSaveEvent");
    ++evtCnt_;
  }
  return {};
}

std::expected<EventList, ce::Error> EventRepoImpl::PopEvent(const runtime::Context&, int n) {
  std::unique_lock lock(lock_);
  db::QueryOptions q;
  q.order.push_back({"id", false});
  q.limit = n;
  auto rows = db::Find(*db_.DB, Table(), q);
  if (!rows) return std::unexpected(ce::Wrap(ErrPopEventFailed, parseError(rows.error()), "FailToPopEvent"));
  EventList events = ToPtrs(std::move(*rows));
  if (!events.empty()) (void)db::Delete(*db_.DB, Table().Info(), IdsIn(events));
  evtCnt_ -= static_cast<std::int64_t>(events.size());
  return events;
}

ce::Error EventRepoImpl::Clear(const runtime::Context&) {
  std::unique_lock lock(lock_);
  db::Where where;
  where.And("1=1");
  if (auto r = db::Delete(*db_.DB, Table().Info(), where); !r)
    return ce::Wrap(ErrClearEventFailed, parseError(r.error()), "FailToClearEvent");
  evtCnt_ = 0;
  return {};
}

std::int64_t EventRepoImpl::GetEvtCount(const runtime::Context&) {
  std::shared_lock lock(lock_);
  return evtCnt_;
}

// ---- RetryEventRepoImpl ----

std::expected<std::shared_ptr<RetryEventRepoImpl>, ce::Error> NewRetryEventRepo(const db::SyncEngineDB& database,
                                                                                log::Logger logger) {
  auto has = db::HasTable(*database.DB, Table().Table());
  db::Status created;
  if (!has)
    created = std::unexpected(has.error());
  else if (!*has)
    created = db::CreateTable(*database.DB, Table().Info());
  if (!created)
    return std::unexpected(MigrateError(ErrNewEventRepoFailed, created.error(), database.DBPath, "DbName", "events"));
  auto repo = std::make_shared<RetryEventRepoImpl>(database, std::move(logger));
  auto n = repo->getEvtCount();
  if (!n) return std::unexpected(n.error());
  repo->evtCnt_ = *n;
  return repo;
}

RetryEventRepoImpl::RetryEventRepoImpl(db::SyncEngineDB database, log::Logger logger)
    : db_(std::move(database)), logger_(std::move(logger)) {}

ce::Error RetryEventRepoImpl::parseError(const db::DbError& e) const {
  return ParseDbError(e, repo::ErrEventNotFound, repo::ErrEventAlreadyExists, UniqueMatch::kContains);
}

std::expected<std::int64_t, ce::Error> RetryEventRepoImpl::getEvtCount() {
  std::shared_lock lock(lock_);
  auto n = db::Count(*db_.DB, Table().Info());
  if (!n) {
    logger_.Warnf("GetEvtCountFailed", log::Error(db::ToError(n.error())));
    return std::unexpected(parseError(n.error()));
  }
  return *n;
}

ce::Error RetryEventRepoImpl::SaveEventList(const runtime::Context& ctx, const EventList& events) {
  std::unique_lock lock(lock_);
  std::vector<fsevent::Event> rows;
  rows.reserve(events.size());
  for (const auto& evt : events)
    if (evt) rows.push_back(*evt);
  if (auto r = db::InsertMany(*db_.DB, Table(), rows); !r) {
    const auto err = db::ToError(r.error());
    logprovider::WithContext(ctx, logger_).Errorf("FailToSaveEventList", log::Error(err));
    return err;
  }
  evtCnt_ += static_cast<std::int64_t>(rows.size());
  return {};
}

std::expected<EventList, ce::Error> RetryEventRepoImpl::listEvent(const runtime::Context&, int n) {
  std::shared_lock lock(lock_);
  db::QueryOptions q;
  q.where.And("next_retry_time < ?", {dto::TimeArg(DbNow(*db_.DB))});
  q.limit = n;
  auto rows = db::Find(*db_.DB, Table(), q);
  if (!rows) return std::unexpected(parseError(rows.error()));
  return ToPtrs(std::move(*rows));
}

ce::Error RetryEventRepoImpl::deleteEventList(const runtime::Context& ctx, const EventList& events) {
  std::unique_lock lock(lock_);
  auto r = db::Delete(*db_.DB, Table().Info(), IdsIn(events));
  evtCnt_ -= static_cast<std::int64_t>(events.size());
  if (!r) {
    const auto err = db::ToError(r.error());
    logprovider::WithContext(ctx, logger_).Errorf("FailToDeleteEventList", log::Error(err));
    return err;
  }
  return {};
}

std::expected<EventList, ce::Error> RetryEventRepoImpl::PopEvent(const runtime::Context& ctx, int n) {
  auto events = listEvent(ctx, n);
  if (!events || events->empty()) return events;
  if (auto err = deleteEventList(ctx, *events)) return std::unexpected(err);
  logger_.Infof("PopEventList", log::Int64("count", static_cast<std::int64_t>(events->size())));
  return events;
}

ce::Error RetryEventRepoImpl::Clear(const runtime::Context& ctx) {
  std::unique_lock lock(lock_);
  db::Where where;
  where.And("1=1");
  if (auto r = db::Delete(*db_.DB, Table().Info(), where); !r) {
    logprovider::WithContext(ctx, logger_).Errorf("ClearErr", log::Error(db::ToError(r.error())));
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
