#pragma once

// SQLite stores of the event queues: the local notify buffer (file "evt")
// and the retry stores ("lretry", "rretry"), taken back oldest sequence id
// or earliest retry time first. Thread-safe: calls take the repository lock.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/repo/event_repo.h"
#include "sylvane/infra/persistence/repoimpl/common.h"

namespace sylvane::repoimpl {

using EventList = std::vector<fsevent::EventPtr>;

// What both stores share: the database, the row count kept beside it and
// the lock over both.
class EventStoreBase : public repo::EventRepo<fsevent::Event>, protected SqliteStore {
 public:
  std::int64_t GetEvtCount(const runtime::Context& ctx) override;

 protected:
  EventStoreBase(sqlite::DatabaseFile database, log::Logger logger);
  clienterror::Error parseError(const sqlite::DbError& e) const;
  // The count as the store starts: the error of a failed count, else kept.
  clienterror::Error takeCount(const clienterror::Result<std::int64_t>& n);
  // Removes every row and zeroes the count; with lock_ held.
  sqlite::DbStatus deleteAllLocked();

  std::string tableName_ = "events";
  std::int64_t evtCnt_ = 0;
};

// The persisted buffer of the local notify queue: appended one by one,
// taken back oldest sequence id first.
class EventRepoImpl final : public EventStoreBase {
 public:
  EventRepoImpl(sqlite::DatabaseFile database, log::Logger logger);

  clienterror::Error Clear(const runtime::Context& ctx) override;
  clienterror::Result<EventList> PopEvent(const runtime::Context& ctx, int n) override;
  clienterror::Error SaveEventList(const runtime::Context& ctx, const EventList& events) override;

 private:
  friend clienterror::Result<std::shared_ptr<EventRepoImpl>> NewEventRepo(const sqlite::DatabaseFile&, log::Logger);
  clienterror::Result<std::int64_t> getEvtCount();
};

// Retry events: taken back only once their next retry time has passed.
class RetryEventRepoImpl final : public EventStoreBase {
 public:
  RetryEventRepoImpl(sqlite::DatabaseFile database, log::Logger logger);

  clienterror::Error Clear(const runtime::Context& ctx) override;
  clienterror::Result<EventList> PopEvent(const runtime::Context& ctx, int n) override;
  clienterror::Error SaveEventList(const runtime::Context& ctx, const EventList& events) override;

 private:
  friend clienterror::Result<std::shared_ptr<RetryEventRepoImpl>> NewRetryEventRepo(const sqlite::DatabaseFile&,
                                                                                    log::Logger);
  clienterror::Result<std::int64_t> getEvtCount();
  // Both with lock_ held by the caller.
  clienterror::Result<EventList> listEvent(const runtime::Context& ctx, int n);
  clienterror::Error deleteEventList(const runtime::Context& ctx, const EventList& events);
};

// Migrates table "events" (missing columns are added) and counts it.
clienterror::Result<std::shared_ptr<EventRepoImpl>> NewEventRepo(const sqlite::DatabaseFile& database,
                                                                 log::Logger logger);
// Creates table "events" only when it is missing (an existing table is kept
// as it is) and counts it.
clienterror::Result<std::shared_ptr<RetryEventRepoImpl>> NewRetryEventRepo(const sqlite::DatabaseFile& database,
                                                                           log::Logger logger);

}  // namespace sylvane::repoimpl
