/*
 * Builds the local and the remote snapshot, each over its own database file, and clears or stores
 * the two as a pair. NewSnapshotSet gives both a root entry, a way to copy entries and a filter on
 * their state, then adds the gate that Store holds. Either snapshot may be null in Clear and Store
 * and is then skipped.
 */
#include "sylvane/domain/syncengine/components/components.h"

#include "sylvane/domain/syncengine/components/repo_factory.h"

namespace sylvane::components {

// Stops at the first error, so a failing remote snapshot leaves the local one already cleared.
clienterror::Error SnapshotSet::Clear(const runtime::Context& ctx) const {
  if (LocalSnapshot)
    if (auto err = LocalSnapshot->Clear(ctx)) return err;
  if (RemoteSnapshot)
    if (auto err = RemoteSnapshot->Clear(ctx)) return err;
  return {};
}

clienterror::Error SnapshotSet::Store(const runtime::Context& ctx, bool* remoteFailed) const {
  // Held until the function returns, so one hold covers both stores.
  const auto hold = snapshot::EnterStoreGate(Gate);
  if (remoteFailed) *remoteFailed = false;
  if (RemoteSnapshot)
    if (auto err = RemoteSnapshot->Store(ctx)) {
      // Tells the caller which side failed. An error with the flag still false came from the local
      // store, after the remote one was written.
      if (remoteFailed) *remoteFailed = true;
      return err;
    }
  if (LocalSnapshot)
    if (auto err = LocalSnapshot->Store(ctx)) return err;
  return {};
}

namespace {
template <class E>
bool SnapshotStoresSynced(const std::shared_ptr<E>& e) {
  return e->State == entity::EntryState::Synced;
}
}  // namespace

clienterror::Result<SnapshotSet> NewSnapshotSet(RepoFactory& repos, const std::string& rootPath,
                                                const std::string& driveID, const std::string& syncRootID,
                                                const std::string& localRootID, const sqlite::DatabaseFile& localDB,
                                                const sqlite::DatabaseFile& remoteDB, const log::Logger& logger) {
  using entity::LocalSnapshotEntry;
  using entity::RemoteSnapshotEntry;
  SYLVANE_TRY(auto localRepo, repos.NewLocalSnapshotRepo(localDB, logger));
  SYLVANE_TRY(auto remoteRepo, repos.NewRemoteSnapshotRepo(remoteDB, logger));
  // Both roots are named by the same path; their IDs come from different sides.
  auto localRoot = std::make_shared<LocalSnapshotEntry>();
  localRoot->Name = rootPath;
  localRoot->ID = localRootID;
  localRoot->Type = entity::EntryType::Dir;
  auto remoteRoot = std::make_shared<RemoteSnapshotEntry>();
  remoteRoot->Name = rootPath;
  remoteRoot->ID = syncRootID;
  remoteRoot->DriveID = driveID;
  remoteRoot->Type = entity::EntryType::Dir;
  SnapshotSet set;
  set.LocalSnapshot = snapshot::NewSnapshot<LocalSnapshotEntry>(
      localRoot, localRepo, logger, [](const std::shared_ptr<LocalSnapshotEntry>& e) { return e->Clone(); },
      SnapshotStoresSynced<LocalSnapshotEntry>);
  set.RemoteSnapshot = snapshot::NewSnapshot<RemoteSnapshotEntry>(
      remoteRoot, remoteRepo, logger,
      [](const std::shared_ptr<RemoteSnapshotEntry>& e) { return std::make_shared<RemoteSnapshotEntry>(*e); },
      SnapshotStoresSynced<RemoteSnapshotEntry>);
  // The gate is shared: copies of the set hold the same one.
  set.Gate = std::make_shared<snapshot::StoreGate>();
  return set;
}

}  // namespace sylvane::components
