/*
 * Hands out sequence ids made of an epoch kept in SQLite and a counter kept in memory. The manager
 * looks a key up: a known key has its stored epoch raised before its generator is returned, and an
 * unknown one gets a new row at epoch 0. The counter is not saved as ids are drawn, so the raised
 * epoch is what keeps ids from repeating after a restart: (0,1), (0,2), then (1,1). The repository
 * guards its database with one lock, shared for lookups and exclusive for writes.
 */
#include "sylvane/common/idgenerator/id_generator.h"

#include <mutex>

#include "sylvane/common/sqlite/records.h"
#include "sylvane/common/sqlite/database_file.h"

namespace sylvane::idgenerator {

namespace {

// The stored row: only the key and epoch matter; cur_num stays 0.
struct IDGeneratorRow {
  std::string ID;
  std::uint64_t Epoch = 0;
  std::uint64_t CurNum = 0;
};

// Built once, on first use; the static keeps the returned reference valid for later calls.
const sqlite::Model<IDGeneratorRow>& RowTable() {
  static const auto m = sqlite::Model<IDGeneratorRow>("IDGeneratorImpl")
                            .Field("ID", &IDGeneratorRow::ID, sqlite::kPrimaryKeyNotNull)
                            .Field("Epoch", &IDGeneratorRow::Epoch, sqlite::kNotNull)
                            .Field("CurNum", &IDGeneratorRow::CurNum);
  return m;
}

}  // namespace

// fetch_add returns the value before the addition, so a counter at 0 gives 1 as the first number.
// Relaxed order is enough because callers need distinct numbers and no ordering of other memory.
// The epoch is read without a lock, so it must be settled before threads share the generator.
SequenceID IDGeneratorImpl::GenSequenceID() {
  return SequenceID{Epoch, CurNum.fetch_add(1, std::memory_order_relaxed) + 1};
}

clienterror::Result<sqlite::DatabaseFile> NewIDGeneratorDB(const std::string& dir, const std::string& name) {
  auto opened = sqlite::OpenInDir(dir, name, sqlite::EmptyDir::kWorkingDirectory);
  if (!opened) {
    auto err = sqlite::ToError(opened.error());
    log::GetDefaultLogger().Warnf("NewIDGeneratorDBFailed", log::String("DbName", name), log::Error(err));
    return std::unexpected(err);
  }
  return std::move(*opened);
}

clienterror::Result<std::shared_ptr<IDGeneratorRepoImpl>> NewIDGeneratorRepo(
    sqlite::DatabaseFile database, IDGeneratorRepoImpl::BuildEntity buildEntity, log::Logger logger) {
  // The table must exist before a repository can be used, so a failed migration returns no
  // repository at all.
  if (auto r = sqlite::AutoMigrate(*database.DB, RowTable().Info()); !r)
    return std::unexpected(sqlite::ToError(r.error()));
  return std::make_shared<IDGeneratorRepoImpl>(std::move(database), std::move(buildEntity), std::move(logger));
}

IDGeneratorRepoImpl::IDGeneratorRepoImpl(sqlite::DatabaseFile database, BuildEntity buildEntity, log::Logger logger)
    : db_(std::move(database)), buildEntity_(std::move(buildEntity)), logger_(std::move(logger)) {}

clienterror::Result<std::shared_ptr<IDGeneratorImpl>> IDGeneratorRepoImpl::GetByID(const runtime::Context&,
                                                                                   const std::string& id) {
  std::shared_lock lock(lock_);
  sqlite::QueryOptions q;
  q.where.And("id=?", {id});
  auto row = sqlite::First(*db_.DB, RowTable(), q);
  if (!row) {
    // Not logged, because this is the normal answer for a key that is asked for the first time.
    if (sqlite::IsRecordNotFound(row.error())) return std::unexpected(ErrIDGeneratorNotFound);
    auto err = sqlite::ToError(row.error());
    logger_.Errorf("GetByID", log::String("ID", id), log::Error(err));
    return std::unexpected(err);
  }
  // The factory may be empty; a plain generator is built then.
  auto gen = buildEntity_ ? buildEntity_() : std::make_shared<IDGeneratorImpl>();
  gen->ID = row->ID;
  gen->Epoch = row->Epoch;
  gen->CurNum.store(row->CurNum);
  return gen;
}

clienterror::Error IDGeneratorRepoImpl::Insert(const runtime::Context&, IDGeneratorImpl& gen) {
  std::unique_lock lock(lock_);
  IDGeneratorRow row{gen.ID, gen.Epoch, gen.CurNum.load()};
  // The ID is the primary key, so a second insert of the same key fails and the stored epoch is
  // left alone.
  if (auto r = sqlite::Insert(*db_.DB, RowTable(), row); !r) {
    auto err = sqlite::ToError(r.error());
    logger_.Errorf("Insert", log::Error(err), log::String("IDGenerator", gen.ID));
    return err;
  }
  return {};
}

// Raises the epoch only if the row still holds the value this generator was loaded with. If two
// callers both loaded 4, the first update stores 5 and the second matches no row, so it gets the
// conflict error and can't share epoch 5.
clienterror::Error IDGeneratorRepoImpl::IncreaseEpoch(const runtime::Context&, IDGeneratorImpl& gen) {
  std::unique_lock lock(lock_);
  const std::uint64_t e = gen.Epoch;
  sqlite::Where where;
  where.And("id=?", {gen.ID}).And("epoch=?", {static_cast<std::int64_t>(e)});
  auto r = sqlite::UpdateColumns(*db_.DB, RowTable().Info(), where, {{"epoch", static_cast<std::int64_t>(e + 1)}});
  if (!r) {
    if (sqlite::IsRecordNotFound(r.error())) return ErrIDGeneratorNotFound;
    auto err = sqlite::ToError(r.error());
    logger_.Errorf("IncreaseEpoch", log::Error(err));
    return err;
  }
  if (*r == 0) return ErrEpochIncCondConflict;
  // Changed after the database has accepted the update, so a failed call leaves the generator at
  // its old epoch.
  gen.Epoch = e + 1;
  return {};
}

clienterror::Error IDGeneratorRepoImpl::DeleteByID(const runtime::Context&, const std::string& id) {
  std::unique_lock lock(lock_);
  sqlite::Where where;
  where.And("id=?", {id});
  auto r = sqlite::Delete(*db_.DB, RowTable().Info(), where);
  if (!r) {
    if (sqlite::IsRecordNotFound(r.error())) return ErrIDGeneratorNotFound;
    auto err = sqlite::ToError(r.error());
    logger_.Errorf("DeleteByID", log::Error(err), log::String("ID", id));
    return err;
  }
  // Deleting an absent key matches no row and is reported as not found, so a repeated delete is
  // not silent.
  if (*r == 0) return ErrIDGeneratorNotFound;
  return {};
}

IDGeneratorManager::IDGeneratorManager(std::shared_ptr<IDGeneratorRepo> repo, log::Logger logger)
    : repo_(std::move(repo)), logger_(std::move(logger)) {}

clienterror::Result<std::shared_ptr<IDGeneratorManager>> NewIDGeneratorManager(const std::string& dir,
                                                                               log::Logger logger) {
  auto database = NewIDGeneratorDB(dir, kIDGeneratorDBName);
  if (!database) return std::unexpected(database.error());
  auto repo = NewIDGeneratorRepo(
      std::move(*database), [] { return std::make_shared<IDGeneratorImpl>(); }, logger);
  if (!repo) return std::unexpected(repo.error());
  return std::make_shared<IDGeneratorManager>(std::move(*repo), std::move(logger));
}

// The lookup and the write that follows take the lock separately, so another caller may get in
// between. The loser then sees an insert error for a new key or an epoch conflict for an old one;
// nothing is retried here.
clienterror::Result<std::shared_ptr<IDGenerator>> IDGeneratorManager::GetIDGenerator(const runtime::Context& ctx,
                                                                                     const std::string& key) {
  auto old = repo_->GetByID(ctx, key);
  if (old) return getOldIDGenerator(ctx, std::move(*old));
  if (old.error().Is(ErrIDGeneratorNotFound)) return newIDGenerator(ctx, key);
  logger_.Debugf("GetByID", log::Error(old.error()), log::String("ID", key));
  return std::unexpected(old.error());
}

clienterror::Result<std::shared_ptr<IDGenerator>> IDGeneratorManager::getOldIDGenerator(
    const runtime::Context& ctx, std::shared_ptr<IDGeneratorImpl> gen) {
  // This must succeed before the generator is returned: its counter starts from the stored value
  // again, and under the old epoch it would repeat ids already given out.
  if (auto err = repo_->IncreaseEpoch(ctx, *gen)) {
    logger_.Debugf("IncreaseEpoch", log::Error(err), log::String("ID", gen->ID));
    return std::unexpected(err);
  }
  return gen;
}

clienterror::Result<std::shared_ptr<IDGenerator>> IDGeneratorManager::newIDGenerator(const runtime::Context& ctx,
                                                                                     const std::string& key) {
  // Needs no epoch raise, since no stored row exists whose ids could be repeated. The row is
  // written before the generator is returned, so the next lookup finds the key and moves on to
  // epoch 1.
  auto gen = std::make_shared<IDGeneratorImpl>(key, 0, 0);
  if (auto err = repo_->Insert(ctx, *gen)) {
    logger_.Debugf("Insert", log::Error(err));
    return std::unexpected(err);
  }
  return gen;
}

// Removing the row also forgets its epoch, so asking for the same key later starts over at epoch
// 0.
clienterror::Error IDGeneratorManager::DeleteIDGenerator(const runtime::Context& ctx, const std::string& key) {
  return repo_->DeleteByID(ctx, key);
}

}  // namespace sylvane::idgenerator
