#include "sylvane/common/datatransfer/dao/history_dao.h"

#include <mutex>

#include "sylvane/common/datatransfer/dao/codecs.h"
#include "sylvane/common/datatransfer/dao/models.h"
#include "sylvane/common/sqlite/records.h"

namespace sylvane::datatransfer::dao {

namespace {
std::vector<sqlite::OrderTerm> HistoryOrder(const std::vector<OrderTerm>& order) {
  std::vector<sqlite::OrderTerm> out;
  for (const auto& t : order) out.push_back(sqlite::OrderTerm{t.Column, t.Direction == SortDirection::kDesc});
  return out;
}
}  // namespace

clienterror::Result<std::unique_ptr<HistoryDao>> HistoryDao::New(const std::string& folder, log::Logger logger,
                                                                 bool inMemory) {
  auto db = NewTransferDB(folder, "history", inMemory, {&HistoryModel().Info()});
  if (!db) return std::unexpected(db.error());
  std::unique_ptr<HistoryDao> dao(new HistoryDao(std::move(*db), std::move(logger)));
  dao->historyCount_ = dao->CountRows();
  if (dao->historyCount_ >= kTrimAt) {
    dao->Trim();
    (void)dao->GetStatistics();
  }
  return dao;
}

std::int64_t HistoryDao::CountRows() {
  auto n = sqlite::Count(*db_.DB, HistoryModel().Info());
  if (!n) {
    logger_.Warnf("GetHistoryCountFailed", log::Error(sqlite::ToError(n.error())));
    return 0;
  }
  return *n;
}

void HistoryDao::Trim() {
  const auto& m = HistoryModel();
  sqlite::QueryOptions q;
  q.order = {sqlite::OrderTerm{"id", true}};
  auto newest = sqlite::First(*db_.DB, m, q);
  if (!newest) {
    logger_.Warnf("GetHistoryCountFailed", log::Error(sqlite::ToError(newest.error())));
    return;
  }
  std::int64_t deleted = 0;
  // Ids below the kept range only; a small newest id keeps everything.
  if (newest->ID > kKeepIds) {
    sqlite::Where where;
    where.And("id <= ?", {static_cast<std::int64_t>(newest->ID - kKeepIds)});
    if (auto n = sqlite::Delete(*db_.DB, m.Info(), where)) deleted = *n;
  }
  logger_.Infof("Deleted history Count", log::Int64("DeleteRows", deleted));
  historyCount_ -= deleted;
}

clienterror::Result<model::HistoryEntry> HistoryDao::InsertHistory(const runtime::Context&, model::HistoryEntry entry) {
  std::unique_lock lock(daoLock_);
  if (auto r = sqlite::Insert(*db_.DB, HistoryModel(), entry); !r) {
    auto err = sqlite::ToError(r.error());
    logger_.Errorf("FailToInsertHistory", log::Error(err));
    return std::unexpected(err);
  }
  historyCount_ += 1;
  return entry;
}

clienterror::Result<std::pair<std::vector<model::HistoryEntry>, std::int64_t>> HistoryDao::ListHistory(
    const runtime::Context&, const ListHistoryOption& opt) {
  if (auto err = CheckOrderBy(opt.Base.OrderBy, HistoryOrderColumns())) {
    logger_.Errorf("FailToListHistory", log::Error(err));
    return std::unexpected(err);
  }
  sqlite::QueryOptions q;
  if (opt.State) q.where.And("state= ? ", {std::int64_t{*opt.State}});
  if (opt.FromTime) q.where.And("end_time >= ?", {TimeText(*opt.FromTime)});
  if (opt.ToTime) q.where.And("end_time < ?", {TimeText(*opt.ToTime)});
  if (opt.Action) q.where.And("action=?", {*opt.Action});
  q.order = HistoryOrder(opt.Base.OrderBy);
  q.limit = opt.Base.Limit;
  if (opt.Base.Offset > 0) q.offset = opt.Base.Offset;
  std::shared_lock lock(daoLock_);
  auto rows = sqlite::Find(*db_.DB, HistoryModel(), q);
  if (!rows) {
    auto err = sqlite::ToError(rows.error());
    logger_.Errorf("FailToListHistory", log::Error(err));
    return std::unexpected(err);
  }
  return std::make_pair(std::move(*rows), historyCount_);
}

clienterror::Error HistoryDao::DeleteHistory(const runtime::Context&, std::uint32_t id) {
  std::unique_lock lock(daoLock_);
  sqlite::Where where;
  where.And("id = ?", {static_cast<std::int64_t>(id)});
  auto n = sqlite::Delete(*db_.DB, HistoryModel().Info(), where);
  if (!n) {
    auto err = sqlite::ToError(n.error());
    logger_.Errorf("FailToDeleteHistory", log::Error(err));
    return err;
  }
  historyCount_ -= *n;
  return {};
}

clienterror::Error HistoryDao::ClearHistory(const runtime::Context&, const ClearOption& opt) {
  std::unique_lock lock(daoLock_);
  sqlite::Where where;
  if (opt.FromTime) where.And("end_time >= ?", {TimeText(*opt.FromTime)});
  if (opt.ToTime) where.And("end_time < ?", {TimeText(*opt.ToTime)});
  if (opt.Action) where.And("action = ?", {*opt.Action});
  where.And("1=1");
  if (auto n = sqlite::Delete(*db_.DB, HistoryModel().Info(), where); !n) {
    auto err = sqlite::ToError(n.error());
    logger_.Errorf("FailToClearHistory", log::Error(err));
    return err;
  }
  auto n = sqlite::Count(*db_.DB, HistoryModel().Info());
  if (!n) {
    auto err = sqlite::ToError(n.error());
    logger_.Warnf("GetHistoryCountFailed", log::Error(err));
    historyCount_ = 0;
    return err;
  }
  historyCount_ = *n;
  return {};
}

std::int64_t HistoryDao::HistoryCount() {
  std::shared_lock lock(daoLock_);
  return historyCount_;
}

clienterror::Result<StatisticInfo> HistoryDao::GetStatistics() {
  std::unique_lock lock(daoLock_);
  if (statics_) return *statics_;
  std::int64_t total = 0;
  bool bad = false;
  auto r = db_.DB->Query("select sum(file_size) as total_size from history", {}, [&](const sqlite::Row& row) {
    const auto v = row.Get(0);
    if (const auto* n = std::get_if<std::int64_t>(&v))
      total = *n;
    else if (!std::holds_alternative<std::monostate>(v))
      bad = true;
    return false;
  });
  if (!r) return std::unexpected(sqlite::ToError(r.error()));
  if (bad) return std::unexpected(clienterror::Plain("total_size is not an integer"));
  statics_ = StatisticInfo{0, 0, 0, total};
  return *statics_;
}

}  // namespace sylvane::datatransfer::dao
