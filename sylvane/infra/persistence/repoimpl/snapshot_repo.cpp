/*
 * Keeps one snapshot's rows in SQLite and hands them out as shared entries. Gets and listings hold
 * lock_ shared and the plain writes hold it exclusively, while a transaction runs caller-supplied
 * steps that receive a generated id and write through the two WithTransaction calls, which look
 * that id up in transMap_. Listings recycle memory: a full read leaves some of the entries it
 * returned in spare_, and a later one refills those that nobody else holds. A caller must keep the
 * shared_ptr for as long as it uses an entry, since a raw pointer does not count as a holder.
 */
#include "sylvane/infra/persistence/repoimpl/snapshot_repo.h"

#include <algorithm>
#include <mutex>

#include "sylvane/common/runtime/uuid.h"
#include "sylvane/domain/repo/errors.h"
#include "sylvane/common/sqlite/records.h"
#include "sylvane/infra/persistence/dto/models.h"
#include "sylvane/infra/persistence/repoimpl/errors.h"

namespace sylvane::repoimpl {

namespace {
// Failure text for a transaction id that names no open transaction.
constexpr const char* kNoSuchTransaction = "sql: no open transaction under this id";
}  // namespace

template <class E>
clienterror::Result<std::shared_ptr<SnapshotRepoImpl<E>>> NewSnapshotRepo(
    const sqlite::DatabaseFile& database, log::Logger logger, typename SnapshotRepoImpl<E>::BuildEntry buildEntry) {
  auto repo = std::make_shared<SnapshotRepoImpl<E>>(database, std::move(logger), std::move(buildEntry));
  // The table is migrated before the repository is handed out, so no caller queries it ahead of
  // its schema; on failure the new repository is simply dropped.
  if (auto r = sqlite::AutoMigrate(*database.DB, dto::SnapshotEntryTable<E>().Info()); !r)
    return std::unexpected(
        MigrateError(ErrNewSnapshotRepoFailed, r.error(), database.DBPath, "DbName", sqlite::Database::kDialect));
  return repo;
}

template <class E>
SnapshotRepoImpl<E>::SnapshotRepoImpl(sqlite::DatabaseFile database, log::Logger logger, BuildEntry buildEntry)
    : db_(std::move(database)), logger_(std::move(logger)), buildEntry_(std::move(buildEntry)) {}

// Turns a database error into the domain's not-found or already-exists error where it matches.
// UpdateEntry relies on this when it compares the result with ErrEntryNotFound to pick a log
// level.
template <class E>
clienterror::Error SnapshotRepoImpl<E>::parseError(const sqlite::DbError& e) const {
  return ParseDbError(e, repo::ErrEntryNotFound, repo::ErrEntryAlreadyExists, UniqueMatch::kPrefix);
}

// Copies what the builder makes. With no builder, or one that returns null, a value-initialised
// entry serves instead, so a null builder is a valid argument.
template <class E>
E SnapshotRepoImpl<E>::Fresh() const {
  if (buildEntry_)
    if (auto p = buildEntry_()) return *p;
  return E{};
}

template <class E>
auto SnapshotRepoImpl<E>::NextRecord(std::vector<EntryPtr>& spare) const -> EntryPtr {
  // Takes candidates from the back and gives up this list's reference to any that someone else
  // still holds; that entry lives on with its holder and is no longer on offer. A count of 1 means
  // this list is the sole owner, and nobody can raise it again because no other thread sees the
  // list.
  while (!spare.empty()) {
    EntryPtr rec = std::move(spare.back());
    spare.pop_back();
    if (rec.use_count() != 1) continue;
    // The last other holder let go, maybe on another thread. Reading the
    // count says so without ordering; taking and dropping a reference
    // changes it with acquire-release, after that holder's release, so
    // its last use of the record happens before the reuse.
    { EntryPtr{rec}.reset(); }
    // Assigning a fresh record keeps the text fields' buffers.
    *rec = Fresh();
    return rec;
  }
  return std::make_shared<E>(Fresh());
}

// Tells three cases apart: an id that is not in the map, a transaction that failed to begin, whose
// stored error is returned, and an open one, which gives an empty error.
template <class E>
clienterror::Error SnapshotRepoImpl<E>::TransactionError(const std::string& txID) const {
  const auto it = transMap_.find(txID);
  if (it == transMap_.end()) return clienterror::Plain(kNoSuchTransaction);
  if (!it->second.tx) return sqlite::ToError(it->second.beginError);
  return {};
}

// Runs the steps in order under one new id and commits once all have succeeded. The first step to
// fail ends the run: the transaction is rolled back and that step's error is returned as it is,
// without wrapping. Null steps are skipped.
template <class E>
clienterror::Error SnapshotRepoImpl<E>::Transaction(const runtime::Context& ctx,
                                                    const std::vector<repo::TransactionFunc>& fns) {
  auto begun = db_.DB->Begin();
  const std::string id = runtime::NewUuidString();
  // Map nodes stay put, so the reference outlives later insertions.
  OpenTransaction& open = transMap_[id];
  // A failed begin does not stop here: the steps still run, and TransactionError gives the stored
  // failure to the first one that writes. If no step reports it, the check after the loop does.
  if (begun)
    open.tx = std::move(*begun);
  else
    open.beginError = begun.error();
  // Drops the id on every exit, a throwing step included: an unfinished
  // transaction rolls back when dropped and so releases the connection.
  struct Forget {
    std::map<std::string, OpenTransaction>& map;
    // Refers to the local id and not to the map's own key, so the key passed to erase stays valid
    // while its node is destroyed. The id is declared before the guard and so outlives it.
    const std::string& id;
    ~Forget() { map.erase(id); }
  } forget{transMap_, id};
  for (const auto& fn : fns) {
    if (!fn) continue;
    if (auto err = fn(ctx, id)) {
      // The rollback's own result is dropped on purpose, because the step's error is the one the
      // caller needs.
      if (open.tx) (void)open.tx->Rollback();
      return err;
    }
  }
  // Nothing was written when the transaction never began.
  if (!open.tx) return clienterror::Wrap(ErrTransactionFailed, sqlite::ToError(open.beginError), "FailToTransaction");
  auto committed = open.tx->Commit();
  if (!committed)
    return clienterror::Wrap(ErrTransactionFailed, sqlite::ToError(committed.error()), "FailToTransaction");
  return {};
}

// For use inside a step of Transaction, with the id that step was given. An entry without an id
// counts as success and is left unwritten and unlogged, even when txID is unknown. Otherwise the
// outcome is logged whether or not the write worked, and the error goes back to Transaction
// through the step.
template <class E>
clienterror::Error SnapshotRepoImpl<E>::SaveWithTransaction(const runtime::Context&, const std::string& txID,
                                                            E& entry) {
  if (entry.GetID().empty()) return {};
  clienterror::Error err = TransactionError(txID);
  if (!err) {
    if (auto r = sqlite::Save(*db_.DB, dto::SnapshotEntryTable<E>(), entry); !r) err = sqlite::ToError(r.error());
  }
  logger_.Infof("SaveWithTransaction", log::String("ID", entry.GetID()), log::String("ParentID", entry.GetParentID()),
                log::String("Name", entry.GetName()), log::Error(err));
  return err;
}

// Deletes by id alone; the parent and name only go to the log. As in SaveWithTransaction, nothing
// is sent to the database unless txID names a transaction that began.
template <class E>
clienterror::Error SnapshotRepoImpl<E>::DeleteWithTransaction(const runtime::Context&, const std::string& txID,
                                                              const E& entry) {
  clienterror::Error err = TransactionError(txID);
  if (!err) {
    sqlite::Where where;
    // An empty id leaves the condition out altogether, and a delete without a condition is refused
    // by the database layer instead of emptying the table.
    if (!entry.GetID().empty()) where.And("id=?", {entry.GetID()});
    if (auto r = sqlite::Delete(*db_.DB, dto::SnapshotEntryTable<E>().Info(), where); !r)
      err = sqlite::ToError(r.error());
  }
  logger_.Infof("DeleteWithTransaction", log::String("ID", entry.GetID()), log::String("ParentID", entry.GetParentID()),
                log::String("Name", entry.GetName()), log::Error(err));
  return err;
}

template <class E>
clienterror::Error SnapshotRepoImpl<E>::Clear(const runtime::Context&) {
  clienterror::Error err;
  ActionTimer timer;
  {
    std::unique_lock lock(lock_);
    // The always-true condition states that every row is meant, since the layer turns down a
    // delete that has no condition at all.
    sqlite::Where where;
    where.And("1=1");
    if (auto r = sqlite::Delete(*db_.DB, dto::SnapshotEntryTable<E>().Info(), where); !r)
      err = clienterror::Wrap(ErrClearEntryFailed, parseError(r.error()), "FailToClear");
  }
  // Recorded after the lock's scope has closed, so the bookkeeping does not hold up other callers.
  // The other locked methods do the same.
  timer.Record(EmptyContext(), tableName_, "Clear", err);
  return err;
}

template <class E>
clienterror::Result<typename SnapshotRepoImpl<E>::EntryPtr> SnapshotRepoImpl<E>::GetEntryByPatentIDAndName(
    const runtime::Context&, const std::string& parentID, const std::string& name) {
  clienterror::Error err;
  EntryPtr out;
  ActionTimer timer;
  {
    std::shared_lock lock(lock_);
    sqlite::QueryOptions q;
    q.where.And("parent_id=? and name=?", {parentID, name});
    // With a fixed order the same row is picked each time if several share this parent and name.
    q.order.push_back({"id", false});
    auto row = sqlite::First(*db_.DB, dto::SnapshotEntryTable<E>(), q, std::function<E()>([this] { return Fresh(); }));
    if (!row)
      err = clienterror::Wrap(ErrEntryNotFound, parseError(row.error()), "FailToGetEntryByPatentIDAndName", "ID",
                              parentID, "Name", name);
    else
      out = std::make_shared<E>(std::move(*row));
  }
  timer.Record(EmptyContext(), tableName_, "GetEntryByPatentIDAndName", err);
  if (err) return std::unexpected(err);
  return out;
}

template <class E>
clienterror::Result<typename SnapshotRepoImpl<E>::EntryPtr> SnapshotRepoImpl<E>::GetEntryByID(const runtime::Context&,
                                                                                              const std::string& id) {
  clienterror::Error err;
  EntryPtr out;
  ActionTimer timer;
  {
    std::shared_lock lock(lock_);
    sqlite::QueryOptions q;
    q.where.And("id=?", {id});
    // The factory gives the row reader an entry already in its builder's starting state, so fields
    // the read does not set keep those defaults.
    auto row = sqlite::First(*db_.DB, dto::SnapshotEntryTable<E>(), q, std::function<E()>([this] { return Fresh(); }));
    if (!row)
      err = clienterror::Wrap(ErrEntryNotFound, parseError(row.error()), "FailToGetEntryByID", "ID", id);
    else
      out = std::make_shared<E>(std::move(*row));
  }
  timer.Record(EmptyContext(), tableName_, "GetEntryByID", err);
  if (err) return std::unexpected(err);
  return out;
}

// Lists the rows of one folder with no filter. The entries are shared with the pool of spare
// records, yet none is refilled while the caller still holds it.
template <class E>
clienterror::Result<std::vector<typename SnapshotRepoImpl<E>::EntryPtr>> SnapshotRepoImpl<E>::ListEntryByParentID(
    const runtime::Context&, const std::string& parentID, const std::vector<repo::OpFunc>& opts) {
  ActionTimer timer;
  auto out = list(parentID, opts, nullptr);
  timer.Record(EmptyContext(), tableName_, "ListEntryByParentID", out ? clienterror::Error{} : out.error());
  return out;
}

template <class E>
clienterror::Result<std::vector<typename SnapshotRepoImpl<E>::EntryPtr>> SnapshotRepoImpl<E>::ListWantedEntryByParentID(
    const runtime::Context&, const std::string& parentID, const repo::RowWanted& wanted,
    const std::vector<repo::OpFunc>& opts) {
  ActionTimer timer;
  // An empty predicate becomes null, which list takes as "every row"; passing its address
  // regardless would end in a call to an empty function.
  auto out = list(parentID, opts, wanted ? &wanted : nullptr);
  timer.Record(EmptyContext(), tableName_, "ListWantedEntryByParentID", out ? clienterror::Error{} : out.error());
  return out;
}

// Works in up to two passes over the same query. With a predicate, a narrow read of id and name
// first finds out whether any row is wanted; only then, or when there is no predicate, are rows
// read whole into recycled entries. Both passes run under one shared lock, so this repository's
// locked writers cannot slip in between.
template <class E>
clienterror::Result<std::vector<typename SnapshotRepoImpl<E>::EntryPtr>> SnapshotRepoImpl<E>::list(
    const std::string& parentID, const std::vector<repo::OpFunc>& opts, const repo::RowWanted* wanted) {
  clienterror::Error err;
  std::vector<EntryPtr> out;
  {
    std::shared_lock lock(lock_);
    // Options are applied in the order given, so a later one can override an earlier one; null
    // ones are skipped.
    repo::BaseListOption option;
    for (const auto& opt : opts)
      if (opt) opt(option);
    const auto& table = dto::SnapshotEntryTable<E>();
    sqlite::QueryOptions q;
    q.where.And("parent_id=?", {parentID});
    q.limit = option.Limit;
    q.offset = option.Offset;
    // A term that does not parse sets err, and as both passes test err first, the caller gets an
    // error and never a listing in some other order.
    if (option.OrderBy) {
      // One column and a direction; outside text never reaches SQL.
      if (auto order = table.Info().ParseOrderTerm(*option.OrderBy))
        q.order.push_back(std::move(*order));
      else
        err = clienterror::Wrap(ErrListEntryFailed, ErrInvalidOrderBy, "FailToListEntryByParentID", "ParentID",
                                parentID, "OrderBy", *option.OrderBy);
    }
    // Positions within a whole row. The narrow pass selects just these two columns, which is why
    // it passes 0 and 1 instead.
    const int idColumn = table.Info().Find("id");
    const int nameColumn = table.Info().Find("name");
    // A row is wanted unless its id and name, both text, say otherwise.
    const auto rowWanted = [&](const sqlite::Row& row, int idAt, int nameAt) {
      const auto id = row.GetRef(idAt);
      const auto name = row.GetRef(nameAt);
      const auto* idText = std::get_if<sqlite::TextRef>(&id);
      const auto* nameText = std::get_if<sqlite::TextRef>(&name);
      return !idText || !nameText || (*wanted)(idText->text, nameText->text);
    };
    if (!err && wanted) {
      // The narrow pass: most listings of a folder the caller holds end
      // here, with no row read whole.
      bool any = false;
      auto keys = sqlite::SelectEach(*db_.DB, table.Info(), {"id", "name"}, q, [&](const sqlite::Row& row) {
        // Returning false ends the scan at the first wanted row. That stop matters because any is
        // overwritten for each row: after unwanted, wanted, unwanted it would be false again if
        // the scan ran on.
        any = rowWanted(row, 0, 1);
        return !any;
      });
      if (!keys)
        err = clienterror::Wrap(ErrListEntryFailed, parseError(keys.error()), "FailToListEntryByParentID", "ParentID",
                                parentID);
      else if (!any)
        return out;
    }
    if (!err) {
      // One unreadable row must not hide its whole folder: it is skipped
      // and named in a warning.
      // Each row is read straight into its shared entry.
      std::vector<EntryPtr> spare;
      {
        // The pool is taken whole, so two listings running at once under the shared lock never
        // draw the same record. The second finds it empty and allocates its own.
        std::lock_guard guard(spareLock_);
        spare.swap(spare_);
      }
      // Holds the entry being filled. It is moved into out once its row is complete, so finding it
      // non-null at the start of a row means the row before it failed.
      EntryPtr rec;
      auto rows = sqlite::FindEachInto(
          *db_.DB, table, q,
          [&]() -> E& {
            // A record a bad row left half read starts again.
            if (rec)
              *rec = Fresh();
            else
              rec = NextRecord(spare);
            return *rec;
          },
          [&] { out.push_back(std::move(rec)); },
          [&](const sqlite::Row& row, const sqlite::DbError& bad) {
            // Stays empty when the id is missing or is not text, so the warning can still be
            // written for a row whose id is itself damaged.
            std::string rowID;
            if (idColumn >= 0)
              if (auto v = row.Get(idColumn); auto* text = std::get_if<std::string>(&v)) rowID = *text;
            logger_.Warnf("SkipUnreadableEntry", log::String("ID", rowID), log::String("ParentID", parentID),
                          log::String("error", bad.message));
          },
          // Rows change between the passes only under another writer: the
          // choice is made again on each.
          wanted ? sqlite::RowFilter([&](const sqlite::Row& row) { return rowWanted(row, idColumn, nameColumn); })
                 : sqlite::RowFilter());
      if (!rows) {
        err = clienterror::Wrap(ErrListEntryFailed, parseError(rows.error()), "FailToListEntryByParentID", "ParentID",
                                parentID);
      } else {
        // What this listing did not reuse stays on offer too: an empty
        // folder must not cost the next one its records.
        const std::size_t keep = std::min(out.size(), kSpareRecords - std::min(spare.size(), kSpareRecords));
        spare.insert(spare.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep));
        std::lock_guard guard(spareLock_);
        // Replaces whatever a parallel listing put there meanwhile. Those older records now sit in
        // the local vector, which is destroyed after the guard, so they are freed outside
        // spareLock_.
        spare_.swap(spare);
      }
    }
  }
  if (err) return std::unexpected(err);
  return out;
}

// Returns the translated error without wrapping it, unlike InsertEntry, so a caller can compare it
// directly with the domain errors.
template <class E>
clienterror::Error SnapshotRepoImpl<E>::UpdateEntry(const runtime::Context& ctx, E& entry) {
  clienterror::Error err;
  ActionTimer timer;
  {
    std::unique_lock lock(lock_);
    if (auto r = sqlite::Save(*db_.DB, dto::SnapshotEntryTable<E>(), entry); !r) {
      err = parseError(r.error());
      auto logger = logprovider::WithContext(ctx, logger_);
      const auto fields = std::vector<log::Field>{log::Error(err), log::String("EntryID", entry.GetID()),
                                                  log::String("EntryName", entry.GetName()),
                                                  log::String("ParentEntryID", entry.GetParentID())};
      if (err == repo::ErrEntryNotFound)
        logger.Debugf("FailToUpdateEntry", fields);
      else
        logger.Warnf("FailToUpdateEntry", fields);
    }
  }
  timer.Record(EmptyContext(), tableName_, "UpdateEntry", err);
  return err;
}

// On failure the wrapped error carries the entry's id, parent and name, enough to tell which row
// was turned away.
template <class E>
clienterror::Error SnapshotRepoImpl<E>::InsertEntry(const runtime::Context&, E& entry) {
  clienterror::Error err;
  ActionTimer timer;
  {
    std::unique_lock lock(lock_);
    if (auto r = sqlite::Insert(*db_.DB, dto::SnapshotEntryTable<E>(), entry); !r)
      err = clienterror::Wrap(ErrInsertEntryFailed, parseError(r.error()), "FailToInsertEntry", "ID", entry.GetID(),
                              "ParentID", entry.GetParentID(), "Name", entry.GetName());
  }
  timer.Record(EmptyContext(), tableName_, "InsertEntry", err);
  return err;
}

template <class E>
clienterror::Error SnapshotRepoImpl<E>::DeleteEntryByID(const runtime::Context&, const std::string& id) {
  clienterror::Error err;
  ActionTimer timer;
  {
    std::unique_lock lock(lock_);
    // The condition is added even for an empty id, which then looks for rows whose id is empty
    // instead of widening the delete.
    sqlite::Where where;
    where.And("id=?", {id});
    if (auto r = sqlite::Delete(*db_.DB, dto::SnapshotEntryTable<E>().Info(), where); !r)
      err = clienterror::Wrap(ErrDeleteEntryFailed, parseError(r.error()), "FailToDeleteEntryByID", "ID", id);
  }
  timer.Record(EmptyContext(), tableName_, "DeleteEntryByID", err);
  return err;
}

// The template bodies live in this source file and not in the header, so each entry type must be
// instantiated here, both the class and its factory. Using a further type without adding it here
// fails at link time.
template class SnapshotRepoImpl<entity::LocalSnapshotEntry>;
template class SnapshotRepoImpl<entity::RemoteSnapshotEntry>;
template clienterror::Result<std::shared_ptr<SnapshotRepoImpl<entity::LocalSnapshotEntry>>>
NewSnapshotRepo<entity::LocalSnapshotEntry>(const sqlite::DatabaseFile&, log::Logger,
                                            SnapshotRepoImpl<entity::LocalSnapshotEntry>::BuildEntry);
template clienterror::Result<std::shared_ptr<SnapshotRepoImpl<entity::RemoteSnapshotEntry>>>
NewSnapshotRepo<entity::RemoteSnapshotEntry>(const sqlite::DatabaseFile&, log::Logger,
                                             SnapshotRepoImpl<entity::RemoteSnapshotEntry>::BuildEntry);

}  // namespace sylvane::repoimpl
