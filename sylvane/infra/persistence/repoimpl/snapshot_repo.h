#pragma once

// SQLite store of one snapshot's rows (files "lsnp" and "rsnp"), used by
// the tree cache to load folders and to write changes back at Store.
// Thread-safe: calls take the repository lock.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/repo/snapshot_repo.h"
#include "sylvane/infra/persistence/repoimpl/common.h"

namespace sylvane::repoimpl {

// The rows of one snapshot; built for LocalSnapshotEntry (table
// "local_snapshot_entries") or RemoteSnapshotEntry ("remote_snapshot_entries").
template <class E>
class SnapshotRepoImpl final : public repo::SnapshotRepo<E> {
 public:
  using EntryPtr = std::shared_ptr<E>;
  using BuildEntry = std::function<EntryPtr()>;

  SnapshotRepoImpl(sqlite::DatabaseFile database, log::Logger logger, BuildEntry buildEntry);

  clienterror::Error Clear(const runtime::Context& ctx) override;
  clienterror::Error DeleteEntryByID(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Error DeleteWithTransaction(const runtime::Context& ctx, const std::string& txID,
                                           const E& entry) override;
  clienterror::Result<EntryPtr> GetEntryByID(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Result<EntryPtr> GetEntryByPatentIDAndName(const runtime::Context& ctx, const std::string& parentID,
                                                          const std::string& name) override;
  clienterror::Error InsertEntry(const runtime::Context& ctx, E& entry) override;
  clienterror::Result<std::vector<EntryPtr>> ListEntryByParentID(const runtime::Context& ctx,
                                                                 const std::string& parentID,
                                                                 const std::vector<repo::OpFunc>& opts = {}) override;
  // Reads each row's id and name first: a folder with no row wanted costs
  // that one narrow query, and a wanted row is the only one read whole.
  clienterror::Result<std::vector<EntryPtr>> ListWantedEntryByParentID(
      const runtime::Context& ctx, const std::string& parentID, const repo::RowWanted& wanted,
      const std::vector<repo::OpFunc>& opts = {}) override;
  clienterror::Error SaveWithTransaction(const runtime::Context& ctx, const std::string& txID, E& entry) override;
  clienterror::Error Transaction(const runtime::Context& ctx, const std::vector<repo::TransactionFunc>& fns) override;
  clienterror::Error UpdateEntry(const runtime::Context& ctx, E& entry) override;

 private:
  // One transaction that Transaction began, or failed to begin: the steps
  // then get the begin failure as the error of their first write.
  struct OpenTransaction {
    std::unique_ptr<sqlite::Transaction> tx;  // null when it could not be begun
    sqlite::DbError beginError;
  };

  clienterror::Error parseError(const sqlite::DbError& e) const;
  // The listing of both public forms; every row when `wanted` is null.
  clienterror::Result<std::vector<EntryPtr>> list(const std::string& parentID, const std::vector<repo::OpFunc>& opts,
                                                  const repo::RowWanted* wanted);
  E Fresh() const;
  // A record in its fresh state for the next row read: one a listing handed
  // out before that nobody holds any more, or a new one.
  EntryPtr NextRecord(std::vector<EntryPtr>& spare) const;
  // Why the writes under `txID` cannot run; none when they can.
  clienterror::Error TransactionError(const std::string& txID) const;

  sqlite::DatabaseFile db_;
  log::Logger logger_;
  BuildEntry buildEntry_;
  std::shared_mutex lock_;
  // Only one Transaction runs at a time (the tree cache stores under its own
  // exclusive lock), so the map needs no guard of its own.
  std::map<std::string, OpenTransaction> transMap_;
  std::string domainID_, userID_, syncMappingID_;
  std::string tableName_ = sqlite::Database::kDialect;
  // Records the last listing handed out. A walk reads every row of a folder
  // and drops most of them at once; reading the next folder into them
  // spares the allocator a million records and their text fields.
  static constexpr std::size_t kSpareRecords = 512;
  std::mutex spareLock_;
  std::vector<EntryPtr> spare_;
};

// Migrates the entry table (with its index "path") and returns the
// repository. `buildEntry` makes new, empty entries.
template <class E>
clienterror::Result<std::shared_ptr<SnapshotRepoImpl<E>>> NewSnapshotRepo(
    const sqlite::DatabaseFile& database, log::Logger logger, typename SnapshotRepoImpl<E>::BuildEntry buildEntry);

extern template class SnapshotRepoImpl<entity::LocalSnapshotEntry>;
extern template class SnapshotRepoImpl<entity::RemoteSnapshotEntry>;

}  // namespace sylvane::repoimpl
