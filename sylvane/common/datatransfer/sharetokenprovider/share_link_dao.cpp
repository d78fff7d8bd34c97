#include "sylvane/common/datatransfer/sharetokenprovider/share_link_dao.h"

#include <mutex>

#include "sylvane/common/sqlite/records.h"

namespace sylvane::datatransfer::sharetokenprovider {

namespace {

const std::string kKeyWhere = "domain_id=? AND share_id=?";

clienterror::Error FromDb(const sqlite::DbError& e) { return ParseShareLinkError(sqlite::ToError(e)); }

runtime::Time NowOf(const runtime::Clock& clock) { return runtime::Time::Now(clock); }

}  // namespace

clienterror::Error ParseShareLinkError(const clienterror::Error& err) {
  if (!err) return err;
  const std::string text = err.Text();
  if (text.find("record not found") != std::string::npos) return ErrShareNotExist;
  if (text.find("UNIQUE constraint failed") != std::string::npos) return ErrShareAlreadyExists;
  return err;
}

ShareLinkDao::ShareLinkDao(sqlite::DatabaseFile file, log::Logger logger, ShareLinkDaoOptions opts)
    : file_(std::move(file)),
      tableName_(ShareLinkModel::TableName()),
      logger_(std::move(logger)),
      opts_(std::move(opts)) {}

ShareLinkDao::~ShareLinkDao() = default;

clienterror::Result<std::unique_ptr<ShareLinkDao>> ShareLinkDao::New(const std::string& dir, log::Logger logger,
                                                                     ShareLinkDaoOptions opts) {
  if (!opts.keys) opts.keys = DefaultKeyStore();
  if (!opts.clock) opts.clock = runtime::SystemClock();
  if (!opts.random) opts.random = runtime::SystemRandom();
  const std::string dbPath = dir + "/" + kShareLinkDbName;
  auto file = sqlite::OpenInDir(dir, kShareLinkDbName);
  clienterror::Error err;
  if (!file) err = sqlite::ToError(file.error());
  std::unique_ptr<ShareLinkDao> dao;
  if (!err) {
    auto clock = opts.clock;
    file->DB->SetNow(
        [clock] { return std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock->Now()); });
    dao.reset(new ShareLinkDao(std::move(*file), logger, std::move(opts)));
    err = dao->Migrate();
    if (err) (void)dao->Close();
  }
  if (err) {
    logger.Errorf("NewShareInfoDaoFailed", log::String("dbPath", dbPath), log::Error(err));
    return std::unexpected(err);
  }
  dao->BulkDeleteOldShareLink();
  return dao;
}

// The record layer keys a table by one column; this one is keyed by two,
// so the table is created here and only brought up to date by the layer.
clienterror::Error ShareLinkDao::Migrate() {
  const auto& info = ShareLinkModelTable().Info();
  auto& db = *file_.DB;
  auto has = sqlite::HasTable(db, info.Table());
  if (!has) return sqlite::ToError(has.error());
  if (!*has) {
    std::string sql = "CREATE TABLE " + sqlite::QuoteIdent(info.Table()) + " (";
    for (const auto& c : info.Columns()) sql += info.ColumnDefinition(c) + ",";
    sql += "PRIMARY KEY (" + sqlite::QuoteIdent("domain_id") + "," + sqlite::QuoteIdent("share_id") + "))";
    if (auto r = db.ExecScript(sql); !r) return sqlite::ToError(r.error());
  }
  if (auto r = sqlite::AutoMigrate(db, info); !r) return sqlite::ToError(r.error());
  return {};
}

void ShareLinkDao::BulkDeleteOldShareLink() {
  std::unique_lock lock(daoLock_);
  const auto& info = ShareLinkModelTable().Info();
  auto count = sqlite::Count(*file_.DB, info);
  if (!count) {
    logger_.Errorf("FailToGetShareLinkCount", log::Error(sqlite::ToError(count.error())));
    return;
  }
  if (*count <= kMaxStoredShareLinks) {
    logger_.Infof("NoNeedToBulkDelete", log::Int64("TotalCnt", *count));
    return;
  }
  const std::string t = sqlite::QuoteIdent(info.Table());
  const std::string sql = "DELETE FROM " + t + " WHERE (domain_id, share_id) IN (SELECT domain_id, share_id FROM " + t +
                          " ORDER BY updated_at ASC LIMIT ?)";
  const sqlite::Value args[] = {std::int64_t{*count - kMaxStoredShareLinks}};
  auto r = file_.DB->Exec(sql, args);
  if (!r) {
    logger_.Errorf("FailToDeleteOldShareLink", log::Error(sqlite::ToError(r.error())));
    return;
  }
  logger_.Infof("DeletedOldShareLink", log::Int64("DeletedCnt", r->rowsAffected));
}

clienterror::Result<ShareLink> ShareLinkDao::InsertShareLink(const runtime::Context&, ShareLink link) {
  std::unique_lock lock(daoLock_);
  const auto now = NowOf(*opts_.clock);
  link.CreatedAt = now;
  link.UpdatedAt = now;
  auto row = ConvertToShareInfoModel(link, *opts_.keys, *opts_.random);
  clienterror::Error err;
  if (!row) {
    err = row.error();
  } else if (auto r = sqlite::Insert(*file_.DB, ShareLinkModelTable(), *row); !r) {
    err = FromDb(r.error());
  }
  if (err) {
    logger_.Errorf("FailToInsertShareInfo", log::Error(err));
    return std::unexpected(err);
  }
  return link;
}

clienterror::Result<ShareLinkModel> ShareLinkDao::ReadRow(const std::string& domain_id, const std::string& share_id) {
  sqlite::QueryOptions q;
  q.where.And(kKeyWhere, {domain_id, share_id});
  auto row = sqlite::First(*file_.DB, ShareLinkModelTable(), std::move(q));
  if (!row) return std::unexpected(FromDb(row.error()));
  return *row;
}

clienterror::Result<ShareLink> ShareLinkDao::GetShareLinkInfo(const runtime::Context&, const std::string& domain_id,
                                                              const std::string& share_id) {
  std::shared_lock lock(daoLock_);
  auto row = ReadRow(domain_id, share_id);
  clienterror::Result<ShareLink> link =
      row ? ConvertToShareLink(*row, *opts_.keys) : clienterror::Result<ShareLink>(std::unexpected(row.error()));
  if (!link) {
    if (link.error() == ErrShareNotExist) {
      logger_.Debugf("ShareInfoNotExist", log::String("DomainID", domain_id), log::String("ShareID", share_id));
    } else {
      logger_.Errorf("FailToGetShareInfo", log::Error(link.error()));
    }
  }
  return link;
}

clienterror::Error ShareLinkDao::DeleteShareLinkInfo(const runtime::Context&, const std::string& domain_id,
                                                     const std::string& share_id) {
  std::unique_lock lock(daoLock_);
  sqlite::Where where;
  where.And(kKeyWhere, {domain_id, share_id});
  auto n = sqlite::Delete(*file_.DB, ShareLinkModelTable().Info(), where);
  if (!n) {
    auto err = FromDb(n.error());
    logger_.Errorf("FailToDeleteShareInfo", log::Error(err));
    return err;
  }
  if (*n == 0) return ErrShareNotExist;
  return {};
}

clienterror::Error ShareLinkDao::UpdateShareLinkInfo(const runtime::Context&, const std::string& domain_id,
                                                     const std::string& share_id, std::optional<std::string> password,
                                                     std::optional<bool> enable_quorv) {
  std::unique_lock lock(daoLock_);
  auto row = ReadRow(domain_id, share_id);
  clienterror::Result<ShareLink> link =
      row ? ConvertToShareLink(*row, *opts_.keys) : clienterror::Result<ShareLink>(std::unexpected(row.error()));
  if (!link && row && password) {
    // Only the old password was unreadable, and it is being replaced.
    ShareLink fresh;
    fresh.DomainID = row->DomainID;
    fresh.ShareID = row->ShareID;
    fresh.EnableQuorv = row->EnableQuorv;
    fresh.CreatedAt = row->CreatedAt.value;
    link = fresh;
  }
  if (!link) {
    logger_.Errorf("FailToGetShareInfo", log::Error(link.error()));
    return link.error();
  }
  if (password) link->SharePwd = std::move(*password);
  if (enable_quorv) link->EnableQuorv = *enable_quorv;
  link->UpdatedAt = NowOf(*opts_.clock);
  auto updated = ConvertToShareInfoModel(*link, *opts_.keys, *opts_.random);
  clienterror::Error err;
  std::int64_t written = 0;
  if (!updated) {
    err = updated.error();
  } else {
    const auto& m = ShareLinkModelTable();
    const auto& cols = m.Info().Columns();
    sqlite::Assignments set;
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (cols[i].name != "domain_id" && cols[i].name != "share_id") set.emplace_back(cols[i].name, m.Get(*updated, i));
    sqlite::Where where;
    where.And(kKeyWhere, {domain_id, share_id});
    auto n = sqlite::UpdateColumns(*file_.DB, m.Info(), where, set);
    if (!n)
      err = FromDb(n.error());
    else
      written = *n;
  }
  if (err) {
    logger_.Errorf("FailToUpdateShareInfo", log::Error(err));
    return err;
  }
  if (written == 0) return ErrShareNotExist;
  return {};
}

clienterror::Error ShareLinkDao::Close() { return file_.Close(); }

}  // namespace sylvane::datatransfer::sharetokenprovider
