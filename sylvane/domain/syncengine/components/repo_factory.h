#pragma once

// How the components get their repositories: one factory, handed in on the
// option by the composition root (sylvane/composition), builds each
// repository over a database file the components opened. The components
// see the repository interfaces only. Implementations are called from the
// thread that builds or resumes the components and must be thread-safe.

#include <functional>
#include <memory>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/repo/delta_cursor_repo.h"
#include "sylvane/domain/repo/event_repo.h"
#include "sylvane/domain/repo/history_repo.h"
#include "sylvane/domain/repo/snapshot_repo.h"

namespace sylvane::components {

using EventRepoPtr = std::shared_ptr<repo::EventRepo<fsevent::Event>>;

// How an event store treats stored rows it cannot hand out: they are logged
// and removed as they are read, and `onDamaged` is told once per such read
// (from the reading thread) so the owner can rescan in place of what was
// lost. With `localPaths` a row's path must also be absolute and clean.
struct EventStoreOptions {
  bool localPaths = false;
  std::function<void()> onDamaged;
};

class RepoFactory {
 public:
  virtual ~RepoFactory() = default;

  // The local notify queue's buffer.
  virtual clienterror::Result<EventRepoPtr> NewEventRepo(const sqlite::DatabaseFile& db, const log::Logger& logger,
                                                         EventStoreOptions opt = {}) = 0;
  // A retry queue's store: events come back once their retry time passed.
  virtual clienterror::Result<EventRepoPtr> NewRetryEventRepo(const sqlite::DatabaseFile& db, const log::Logger& logger,
                                                              EventStoreOptions opt = {}) = 0;
  virtual clienterror::Result<std::shared_ptr<repo::SnapshotRepo<entity::LocalSnapshotEntry>>> NewLocalSnapshotRepo(
      const sqlite::DatabaseFile& db, const log::Logger& logger) = 0;
  virtual clienterror::Result<std::shared_ptr<repo::SnapshotRepo<entity::RemoteSnapshotEntry>>> NewRemoteSnapshotRepo(
      const sqlite::DatabaseFile& db, const log::Logger& logger) = 0;
  virtual clienterror::Result<std::shared_ptr<repo::HistoryRepo>> NewHistoryRepo(const sqlite::DatabaseFile& db,
                                                                                 const log::Logger& logger) = 0;
  virtual clienterror::Result<std::shared_ptr<repo::RemoteDeltaCursorRepo>> NewDeltaCursorRepo(
      const sqlite::DatabaseFile& db, const log::Logger& logger) = 0;
};
using RepoFactoryPtr = std::shared_ptr<RepoFactory>;

}  // namespace sylvane::components
