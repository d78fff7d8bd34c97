/*
 * Turns a database file into the engine's event, snapshot, history and delta-cursor repositories.
 * Each method forwards its arguments to the matching repoimpl constructor, passes a failure
 * straight back, and otherwise returns the new repository wrapped again in the result type the
 * interface declares. The class has no fields, so calls share nothing through it and may come in
 * any order.
 */
#include "sylvane/composition/repo_factory.h"

#include <memory>
#include <utility>

#include "sylvane/infra/persistence/repoimpl/delta_cursor_repo.h"
#include "sylvane/infra/persistence/repoimpl/event_repo.h"
#include "sylvane/infra/persistence/repoimpl/history_repo.h"
#include "sylvane/infra/persistence/repoimpl/snapshot_repo.h"

namespace sylvane::composition {

namespace {

using entity::LocalSnapshotEntry;
using entity::RemoteSnapshotEntry;

class SqliteRepoFactory final : public components::RepoFactory {
 public:
  clienterror::Result<components::EventRepoPtr> NewEventRepo(const sqlite::DatabaseFile& db, const log::Logger& logger,
                                                             components::EventStoreOptions opt) override {
    // The options arrive by value, so the damage callback can be moved out of this call's own
    // copy.
    SYLVANE_TRY(auto r, repoimpl::NewEventRepo(db, logger, {opt.localPaths, std::move(opt.onDamaged)}));
    return r;
  }
  clienterror::Result<components::EventRepoPtr> NewRetryEventRepo(const sqlite::DatabaseFile& db,
                                                                  const log::Logger& logger,
                                                                  components::EventStoreOptions opt) override {
    // Takes the same two options as the plain event store; only the constructor called differs.
    SYLVANE_TRY(auto r, repoimpl::NewRetryEventRepo(db, logger, {opt.localPaths, std::move(opt.onDamaged)}));
    return r;
  }
  clienterror::Result<std::shared_ptr<repo::SnapshotRepo<LocalSnapshotEntry>>> NewLocalSnapshotRepo(
      const sqlite::DatabaseFile& db, const log::Logger& logger) override {
    // The repository is generic over its entry type, so it also gets a maker of blank entries.
    // Each call of the maker allocates a new one, so that no two rows need share an object.
    SYLVANE_TRY(auto r, repoimpl::NewSnapshotRepo<LocalSnapshotEntry>(
                            db, logger, [] { return std::make_shared<LocalSnapshotEntry>(); }));
    return r;
  }
  clienterror::Result<std::shared_ptr<repo::SnapshotRepo<RemoteSnapshotEntry>>> NewRemoteSnapshotRepo(
      const sqlite::DatabaseFile& db, const log::Logger& logger) override {
    // The template argument and the type the maker builds must change together.
    SYLVANE_TRY(auto r, repoimpl::NewSnapshotRepo<RemoteSnapshotEntry>(
                            db, logger, [] { return std::make_shared<RemoteSnapshotEntry>(); }));
    return r;
  }
  clienterror::Result<std::shared_ptr<repo::HistoryRepo>> NewHistoryRepo(const sqlite::DatabaseFile& db,
                                                                         const log::Logger& logger) override {
    // Unlike the event stores, this one gets no options, so no damage callback is passed on.
    SYLVANE_TRY(auto r, repoimpl::NewHistoryRepo(db, logger));
    return r;
  }
  clienterror::Result<std::shared_ptr<repo::RemoteDeltaCursorRepo>> NewDeltaCursorRepo(
      const sqlite::DatabaseFile& db, const log::Logger& logger) override {
    SYLVANE_TRY(auto r, repoimpl::NewRemoteDeltaCursorImpl(db, logger));
    return r;
  }
};

}  // namespace

components::RepoFactoryPtr NewRepoFactory() { return std::make_shared<SqliteRepoFactory>(); }

}  // namespace sylvane::composition
