// The history store: insert, listing limits, delete, clear ranges, the
// cached total and the trim at opening.

#include "sylvane/common/datatransfer/dao/history_dao.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/datatransfer/dao/dao_test_util.h"
#include "sylvane/common/datatransfer/dao/models.h"

namespace sylvane::datatransfer::dao {
namespace {

using namespace std::chrono_literals;

const runtime::SysTime kBase{std::chrono::seconds(1700000000)};

class HistoryDaoTest : public daotest::StoreTest {
 protected:
  std::unique_ptr<HistoryDao> Open() {
    auto d = HistoryDao::New(dir_.string(), logger_, false);
    EXPECT_TRUE(d) << d.error().Verbose();
    return d ? std::move(*d) : nullptr;
  }
  // Rows with ids `first`..`last` (step `step`), file_size = id, written
  // straight into the file before the store opens it.
  void Seed(int first, int last, int step = 1) {
    auto db = NewTransferDB(dir_.string(), "history", false, {&HistoryModel().Info()});
    ASSERT_TRUE(db) << db.error().Verbose();
    const std::string sql = "WITH RECURSIVE c(x) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT x+" +
                            std::to_string(step) + " FROM c WHERE x+" + std::to_string(step) +
                            "<=" + std::to_string(last) +
                            ") INSERT INTO history(id, file_size, action) SELECT x, x, "
                            "'upload' FROM c";
    ASSERT_TRUE(db->DB->ExecScript(sql));
    ASSERT_FALSE(db->Close());
  }
  model::HistoryEntry Entry(runtime::SysTime end, const char* action = "upload", std::int64_t size = 1) {
    model::HistoryEntry e;
    e.EndTime = end;
    e.Action = action;
    e.FileSize = size;
    return e;
  }
  std::int64_t DeletedRowsLogged() {
    for (const auto& r : sink_->Records())
      if (r.value("Message", "") == "Deleted history Count") return r.value("DeleteRows", std::int64_t{-1});
    return -1;
  }
};

TEST_F(HistoryDaoTest, TrimAtOpeningStartsAtFiftyThousandRows) {
  Seed(1, 49999);
  auto dao = Open();
  ASSERT_TRUE(dao);
  EXPECT_EQ(dao->HistoryCount(), 49999);
  EXPECT_EQ(DeletedRowsLogged(), -1);
  ASSERT_FALSE(dao->Close());
  dao.reset();

  Seed(50000, 50000);
  dao = Open();
  ASSERT_TRUE(dao);
  EXPECT_EQ(DeletedRowsLogged(), 40000);
  EXPECT_EQ(dao->HistoryCount(), 10000);
  auto s = dao->GetStatistics();
  ASSERT_TRUE(s);
  // Sum of 40001..50000, cached during the opening.
  EXPECT_EQ(s->TotalSize, (40001LL + 50000LL) * 10000 / 2);
  ListHistoryOption all;
  all.Base.Limit = -1;
  all.Base.OrderBy = {{"id", SortDirection::kAsc}};
  auto rows = dao->ListHistory(ctx_, all);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->first.size(), 10000u);
  EXPECT_EQ(rows->first.front().ID, 40001u);
}

TEST_F(HistoryDaoTest, TrimGoesByIdWhenIdsHaveGaps) {
  Seed(2, 100000, 2);  // 50000 rows, even ids
  auto dao = Open();
  ASSERT_TRUE(dao);
  EXPECT_EQ(DeletedRowsLogged(), 45000);
  EXPECT_EQ(dao->HistoryCount(), 5000);
}

TEST_F(HistoryDaoTest, InsertAssignsIdsAndCounts) {
  auto dao = Open();
  ASSERT_TRUE(dao);
  auto a = dao->InsertHistory(ctx_, Entry(kBase));
  auto b = dao->InsertHistory(ctx_, Entry(kBase));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ID, 1u);
  EXPECT_EQ(b->ID, 2u);
  EXPECT_EQ(dao->HistoryCount(), 2);
  auto dup = Entry(kBase);
  dup.ID = 1;
  EXPECT_FALSE(dao->InsertHistory(ctx_, dup));
  EXPECT_TRUE(Logged("FailToInsertHistory"));
  EXPECT_EQ(dao->HistoryCount(), 2);
}

TEST_F(HistoryDaoTest, ListLimitsFiltersAndCountsTheWholeTable) {
  auto dao = Open();
  ASSERT_TRUE(dao);
  for (int i = 0; i < 70; ++i)
    ASSERT_TRUE(dao->InsertHistory(ctx_, Entry(kBase + std::chrono::seconds(i), i % 2 ? "download" : "upload")));
  ListHistoryOption opt;
  opt.Base.Limit = 0;
  auto none = dao->ListHistory(ctx_, opt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(none->second, 70);

  opt.Base.Limit = 20;
  opt.Base.Offset = 40;
  opt.Base.OrderBy = {{"id", SortDirection::kAsc}};
  auto page = dao->ListHistory(ctx_, opt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->first.size(), 20u);
  EXPECT_EQ(page->first.front().ID, 41u);
  EXPECT_EQ(page->first.back().ID, 60u);

  ListHistoryOption range;
  range.Base.Limit = -1;
  range.FromTime = kBase + 10s;
  range.ToTime = kBase + 20s;
  range.Action = "download";
  range.Query = "narrows nothing";
  auto r = dao->ListHistory(ctx_, range);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.size(), 5u);  // 11, 13, 15, 17, 19
  EXPECT_EQ(r->second, 70);

  ListHistoryOption bad;
  bad.Base.OrderBy = {{"error", SortDirection::kAsc}};
  auto refused = dao->ListHistory(ctx_, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidListOption));
}

TEST_F(HistoryDaoTest, DeleteAndClear) {
  auto dao = Open();
  ASSERT_TRUE(dao);
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(dao->InsertHistory(ctx_, Entry(kBase + std::chrono::seconds(i), i < 5 ? "upload" : "download")));
  ASSERT_FALSE(dao->DeleteHistory(ctx_, 999));
  EXPECT_EQ(dao->HistoryCount(), 10);
  ASSERT_FALSE(dao->DeleteHistory(ctx_, 1));
  EXPECT_EQ(dao->HistoryCount(), 9);

  // From inclusive, to exclusive: seconds 2, 3 and 4.
  ASSERT_FALSE(dao->ClearHistory(ctx_, ClearOption{}.SetFromTime(kBase + 2s).SetToTime(kBase + 5s)));
  EXPECT_EQ(dao->HistoryCount(), 6);
  ASSERT_FALSE(dao->ClearHistory(ctx_, ClearOption{}.SetAction("download")));
  EXPECT_EQ(dao->HistoryCount(), 1);
  ASSERT_FALSE(dao->ClearHistory(ctx_, ClearOption{}));
  EXPECT_EQ(dao->HistoryCount(), 0);
}

TEST_F(HistoryDaoTest, TotalSizeIsSummedOnce) {
  auto dao = Open();
  ASSERT_TRUE(dao);
  auto s = dao->GetStatistics();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalSize, 0);
  ASSERT_TRUE(dao->InsertHistory(ctx_, Entry(kBase, "upload", 500)));
  EXPECT_EQ(dao->GetStatistics()->TotalSize, 0);
}

}  // namespace
}  // namespace sylvane::datatransfer::dao
