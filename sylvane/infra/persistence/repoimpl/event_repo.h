#pragma once

// SQLite stores of the event queues: the local notify buffer (file "evt")
// and the retry stores ("lretry", "rretry"), taken back oldest sequence id
// or earliest retry time first. Thread-safe: calls take the repository lock.

#include <functional>
#include <memory>
#include <shared_mutex>

#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/repo/event_repo.h"
#include "sylvane/infra/persistence/repoimpl/common.h"

namespace sylvane::repoimpl {

using EventList = std::vector<fsevent::EventPtr>;

// A stored row that cannot be handed out (it does not decode, has no id, or
// for a local store its path is empty, relative, holds NUL or climbs with
// "..") is logged as "DamagedEventDropped" and removed as it is read;
// `onDamaged` is then told once per read, from the reading thread, so the
// owner can ask for a full rescan in place of what was lost.
struct EventRepoOptions {
  bool localPaths = false;
  std::function<void()> onDamaged;
};

// The persisted buffer of the local notify queue: appended one by one,
// taken back oldest sequence id first.
class EventRepoImpl final : public repo::EventRepo<fsevent::Event> {
 public:
  EventRepoImpl(sqlite::DatabaseFile database, log::Logger logger);

  clienterror::Error Clear(const runtime::Context& ctx) override;
  std::int64_t GetEvtCount(const runtime::Context& ctx) override;
  clienterror::Result<EventList> PopEvent(const runtime::Context& ctx, int n) override;
  clienterror::Error SaveEventList(const runtime::Context& ctx, const EventList& events) override;

 private:
  friend clienterror::Result<std::shared_ptr<EventRepoImpl>> NewEventRepo(const sqlite::DatabaseFile&, log::Logger,
                                                                          EventRepoOptions);
  clienterror::Result<std::int64_t> getEvtCount();
  clienterror::Error parseError(const sqlite::DbError& e) const;

  sqlite::DatabaseFile db_;
  log::Logger logger_;
  std::shared_mutex lock_;
  std::string tableName_ = "events";
  std::int64_t evtCnt_ = 0;
  EventRepoOptions opt_;
};

// Retry events: taken back only once their next retry time has passed.
class RetryEventRepoImpl final : public repo::EventRepo<fsevent::Event> {
 public:
  RetryEventRepoImpl(sqlite::DatabaseFile database, log::Logger logger);

  clienterror::Error Clear(const runtime::Context& ctx) override;
  std::int64_t GetEvtCount(const runtime::Context& ctx) override;
  clienterror::Result<EventList> PopEvent(const runtime::Context& ctx, int n) override;
  clienterror::Error SaveEventList(const runtime::Context& ctx, const EventList& events) override;

 private:
  friend clienterror::Result<std::shared_ptr<RetryEventRepoImpl>> NewRetryEventRepo(const sqlite::DatabaseFile&,
                                                                                    log::Logger, EventRepoOptions);
  clienterror::Result<std::int64_t> getEvtCount();
  clienterror::Error parseError(const sqlite::DbError& e) const;

  sqlite::DatabaseFile db_;
  log::Logger logger_;
  std::shared_mutex lock_;
  std::string tableName_ = "events";
  std::int64_t evtCnt_ = 0;
  EventRepoOptions opt_;
};

// Migrates table "events" (missing columns are added) and counts it.
clienterror::Result<std::shared_ptr<EventRepoImpl>> NewEventRepo(const sqlite::DatabaseFile& database,
                                                                 log::Logger logger, EventRepoOptions opt = {});
// Creates table "events" only when it is missing (an existing table is kept
// as it is) and counts it.
clienterror::Result<std::shared_ptr<RetryEventRepoImpl>> NewRetryEventRepo(const sqlite::DatabaseFile& database,
                                                                           log::Logger logger,
                                                                           EventRepoOptions opt = {});

}  // namespace sylvane::repoimpl
