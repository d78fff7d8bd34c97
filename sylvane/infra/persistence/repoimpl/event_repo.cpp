#include "sylvane/infra/persistence/repoimpl/event_repo.h"

#include <mutex>

#include "sylvane/domain/repo/errors.h"
#include "sylvane/common/sqlite/records.h"
#include "sylvane/infra/persistence/dto/models.h"
#include "sylvane/infra/persistence/repoimpl/errors.h"

namespace sylvane::repoimpl {

namespace {

const sqlite::Model<fsevent::Event>& EventModel() { return dto::EventTable(); }

// "id IN (?,...)" over the events' stored ids.
sqlite::Where IdsIn(const EventList& events) {
  std::string cond = "id IN (";
  std::vector<sqlite::Value> ids;
  ids.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    cond += i ? ",?" : "?";
    ids.push_back(sqlite::Blob{events[i]->ID.Value()});
  }
  cond += ")";
  sqlite::Where where;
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

// ---- EventStoreBase ----

EventStoreBase::EventStoreBase(sqlite::DatabaseFile database, log::Logger logger)
    : SqliteStore(std::move(database), std::move(logger)) {}

clienterror::Error EventStoreBase::parseError(const sqlite::DbError& e) const {
  return ParseDbError(e, repo::ErrEventNotFound, repo::ErrEventAlreadyExists, UniqueMatch::kContains);
}

std::int64_t EventStoreBase::GetEvtCount(const runtime::Context&) {
  std::shared_lock lock(lock_);
  return evtCnt_;
}

clienterror::Error EventStoreBase::takeCount(const clienterror::Result<std::int64_t>& n) {
  if (!n) return n.error();
  evtCnt_ = *n;
  return {};
}

sqlite::DbStatus EventStoreBase::deleteAllLocked() {
  sqlite::Where where;
  where.And("1=1");
  auto r = sqlite::Delete(*db_.DB, EventModel().Info(), where);
  if (!r) return std::unexpected(r.error());
  evtCnt_ = 0;
  return {};
}

// ---- EventRepoImpl ----

clienterror::Result<std::shared_ptr<EventRepoImpl>> NewEventRepo(const sqlite::DatabaseFile& database,
                                                                 log::Logger logger) {
  if (auto r = sqlite::AutoMigrate(*database.DB, EventModel().Info()); !r)
    return std::unexpected(MigrateError(ErrNewEventRepoFailed, r.error(), database.DBPath, "DbName", "events"));
  auto repo = std::make_shared<EventRepoImpl>(database, std::move(logger));
  if (auto err = repo->takeCount(repo->getEvtCount())) return std::unexpected(err);
  return repo;
}

EventRepoImpl::EventRepoImpl(sqlite::DatabaseFile database, log::Logger logger)
    : EventStoreBase(std::move(database), std::move(logger)) {}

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
  std::unique_lock lock(lock_);
  sqlite::QueryOptions q;
  q.order.push_back({"id", false});
  q.limit = n;
  auto rows = sqlite::Find(*db_.DB, EventModel(), q);
  if (!rows) return std::unexpected(clienterror::Wrap(ErrPopEventFailed, parseError(rows.error()), "FailToPopEvent"));
  EventList events = ToPtrs(std::move(*rows));
  if (events.empty()) return events;
  // Events that could not be removed stay queued and are not handed out:
  // handing them out too would deliver them twice.
  auto removed = sqlite::Delete(*db_.DB, EventModel().Info(), IdsIn(events));
  if (!removed) {
    return std::unexpected(clienterror::Wrap(ErrPopEventFailed, parseError(removed.error()), "FailToPopEvent"));
  }
  evtCnt_ -= *removed;
  return events;
}

clienterror::Error EventRepoImpl::Clear(const runtime::Context&) {
  std::unique_lock lock(lock_);
  if (auto r = deleteAllLocked(); !r)
    return clienterror::Wrap(ErrClearEventFailed, parseError(r.error()), "FailToClearEvent");
  return {};
}

// ---- RetryEventRepoImpl ----

clienterror::Result<std::shared_ptr<RetryEventRepoImpl>> NewRetryEventRepo(const sqlite::DatabaseFile& database,
                                                                           log::Logger logger) {
  auto has = sqlite::HasTable(*database.DB, EventModel().Table());
  sqlite::DbStatus created;
  if (!has)
    created = std::unexpected(has.error());
  else if (!*has)
    created = sqlite::CreateTable(*database.DB, EventModel().Info());
  if (!created)
    return std::unexpected(MigrateError(ErrNewEventRepoFailed, created.error(), database.DBPath, "DbName", "events"));
  auto repo = std::make_shared<RetryEventRepoImpl>(database, std::move(logger));
  if (auto err = repo->takeCount(repo->getEvtCount())) return std::unexpected(err);
  return repo;
}

RetryEventRepoImpl::RetryEventRepoImpl(sqlite::DatabaseFile database, log::Logger logger)
    : EventStoreBase(std::move(database), std::move(logger)) {}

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

clienterror::Result<EventList> RetryEventRepoImpl::listEvent(const runtime::Context&, int n) {
  sqlite::QueryOptions q;
  q.where.And("next_retry_time < ?", {dto::TimeArg(DbNow(*db_.DB))});
  q.limit = n;
  auto rows = sqlite::Find(*db_.DB, EventModel(), q);
  if (!rows) return std::unexpected(parseError(rows.error()));
  return ToPtrs(std::move(*rows));
}

clienterror::Error RetryEventRepoImpl::deleteEventList(const runtime::Context& ctx, const EventList& events) {
  auto r = sqlite::Delete(*db_.DB, EventModel().Info(), IdsIn(events));
  if (!r) {
    const auto err = sqlite::ToError(r.error());
    logprovider::WithContext(ctx, logger_).Errorf("FailToDeleteEventList", log::Error(err));
    return err;
  }
  evtCnt_ -= *r;
  return {};
}

clienterror::Result<EventList> RetryEventRepoImpl::PopEvent(const runtime::Context& ctx, int n) {
  // One lock over listing and removing: two callers must never both take
  // the same due events.
  std::unique_lock lock(lock_);
  auto events = listEvent(ctx, n);
  if (!events || events->empty()) return events;
  if (auto err = deleteEventList(ctx, *events)) return std::unexpected(err);
  logger_.Infof("PopEventList", log::Int64("count", static_cast<std::int64_t>(events->size())));
  return events;
}

clienterror::Error RetryEventRepoImpl::Clear(const runtime::Context& ctx) {
  std::unique_lock lock(lock_);
  if (auto r = deleteAllLocked(); !r) {
    logprovider::WithContext(ctx, logger_).Errorf("ClearErr", log::Error(sqlite::ToError(r.error())));
    return parseError(r.error());
  }
  return {};
}

}  // namespace sylvane::repoimpl
