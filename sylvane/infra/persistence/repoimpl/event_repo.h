#pragma once

#include <memory>
#include <shared_mutex>

#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/repo/event_repo.h"
#include "sylvane/infra/persistence/repoimpl/common.h"

namespace sylvane::repoimpl {

using EventList = std::vector<fsevent::EventPtr>;

// The persisted buffer of the local notify queue: appended one by one,
// taken back oldest sequence id first.
class EventRepoImpl final : public repo::EventRepo<fsevent::Event> {
 public:
  EventRepoImpl(db::SyncEngineDB database, log::Logger logger);

  clienterror::Error Clear(const runtime::Context& ctx) override;
  std::int64_t GetEvtCount(const runtime::Context& ctx) override;
  std::expected<EventList, clienterror::Error> PopEvent(const runtime::Context& ctx, int n) override;
  clienterror::Error SaveEventList(const runtime::Context& ctx, const EventList& events) override;

 private:
  friend std::expected<std::shared_ptr<EventRepoImpl>, clienterror::Error> NewEventRepo(const db::SyncEngineDB&,
                                                                                       log::Logger);
  std::expected<std::int64_t, clienterror::Error> getEvtCount();
  clienterror::Error parseError(const db::DbError& e) const;

  db::SyncEngineDB db_;
  log::Logger logger_;
  std::shared_mutex lock_;
  std::string tableName_ = "events";
  std::int64_t evtCnt_ = 0;
};

// Retry events: taken back only once their next retry time has passed.
class RetryEventRepoImpl final : public repo::EventRepo<fsevent::Event> {
 public:
  RetryEventRepoImpl(db::SyncEngineDB database, log::Logger logger);

  clienterror::Error Clear(const runtime::Context& ctx) override;
  std::int64_t GetEvtCount(const runtime::Context& ctx) override;
  std::expected<EventList, clienterror::Error> PopEvent(const runtime::Context& ctx, int n) override;
  clienterror::Error SaveEventList(const runtime::Context& ctx, const EventList& events) override;

 private:
  friend std::expected<std::shared_ptr<RetryEventRepoImpl>, clienterror::Error> NewRetryEventRepo(
      const db::SyncEngineDB&, log::Logger);
  std::expected<std::int64_t, clienterror::Error> getEvtCount();
  std::expected<EventList, clienterror::Error> listEvent(const runtime::Context& ctx, int n);
  clienterror::Error deleteEventList(const runtime::Context& ctx, const EventList& events);
  clienterror::Error parseError(const db::DbError& e) const;

  db::SyncEngineDB db_;
  log::Logger logger_;
  std::shared_mutex lock_;
  std::string tableName_ = "events";
  std::int64_t evtCnt_ = 0;
};

// Migrates table "events" (missing columns are added) and counts it.
std::expected<std::shared_ptr<EventRepoImpl>, clienterror::Error> NewEventRepo(const db::SyncEngineDB& database,
                                                                              log::Logger logger);
// Creates table "events" only when it is missing (an existing table is kept
// as it is) and counts it.
std::expected<std::shared_ptr<RetryEventRepoImpl>, clienterror::Error> NewRetryEventRepo(
    const db::SyncEngineDB& database, log::Logger logger);

}  // namespace sylvane::repoimpl
