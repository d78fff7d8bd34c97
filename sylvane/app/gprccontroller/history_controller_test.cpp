#include "sylvane/app/gprccontroller/history_controller.h"

#include <gtest/gtest.h>

#include "sylvane/app/factory/service/fake_mapping_service_test_util.h"
#include "sylvane/domain/service/sync_mapping_service.h"
#include "sylvane/proto/history.pb.h"

namespace sylvane::app::gprccontroller {
namespace {

using factory::HistoryOrderTerm;

TEST(HistoryOrderTextTest, RenamesHostWordsAndLowersTheText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "id desc"},
      {"CompleteTime asc", "end_time asc"},
      {"FileName DESC", "file_name desc"},
      {"FileSize", "file_size"},
      {"CompleteTime desc, FileName", "end_time desc, file_name"},
      {"ID ASC", "id asc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HistoryOrderByText(in), want) << in;
}

TEST(RepairUtf8Test, ReplacesEachInvalidRunWithOneUnderscore) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"a\xFF\xFE"
       "b",
       "a_b"},
      {"\xC3", "_"},
      {"x\xE2\x82", "x_"},
      {"\xED\xA0\x80", "_"},  // a surrogate is not valid UTF-8
      {"\xF0\x9F\x98\x80ok", "\xF0\x9F\x98\x80ok"},
      {"a\x80"
       "b\x80",
       "a_b_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RepairUtf8(in), want);
}

class HistoryControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<factory::FakeMappingService>();
    services_.service = svc_;
    svc_->onListHistory = [this](const std::string& id, const factory::HistoryQuery& q) {
      listedFor_ = id;
      query_ = q;
      return entries_;
    };
    svc_->onHistoryCount = [this](const std::string&) -> clienterror::Result<std::int64_t> {
      if (countFailure_) return std::unexpected(countFailure_);
      return 42;
    };
  }
  proto::ListHistoryRequest Request() {
    proto::ListHistoryRequest r;
    r.set_domainid("dom");
    r.set_userid("user");
    r.set_syncmappingid("se-1");
    return r;
  }

  std::shared_ptr<factory::FakeMappingService> svc_;
  factory::FakeServiceFactory services_;
  HistoryController ctl_{&services_};
  std::vector<entity::HistoryEntry> entries_;
  std::string listedFor_;
  factory::HistoryQuery query_;
  clienterror::Error countFailure_;
  runtime::Context ctx_ = runtime::Context::Background();
};

TEST_F(HistoryControllerTest, BuildsTheQueryFromTheRequest) {
  struct Case {
    std::string orderBy;
    std::vector<HistoryOrderTerm> want;
  };
  const std::vector<Case> cases = {
      {"", {{"id", true}}},
      {"CompleteTime asc", {{"end_time", false}}},
      {"FileName DESC", {{"file_name", true}}},
      {"file_size", {{"file_size", false}}},
      // Not a list of history columns: the default order, never the text.
      {"id; DROP TABLE history_entries", {{"id", true}}},
      {"nosuch desc", {{"id", true}}},
      {"id sideways", {{"id", true}}},
      {"id desc,", {{"id", true}}},
  };
  for (const auto& c : cases) {
    auto req = Request();
    req.set_orderby(c.orderBy);
    proto::ListHistoryResponse resp;
    ASSERT_FALSE(ctl_.ListHistory(ctx_, req, &resp)) << c.orderBy;
    EXPECT_EQ(query_.Order, c.want) << c.orderBy;
  }

  auto req = Request();
  req.set_limit(0);
  req.set_offset(5);
  req.set_fromtime(100);
  req.set_totime(0);
  req.set_direction("upload");
  proto::ListHistoryResponse resp;
  ASSERT_FALSE(ctl_.ListHistory(ctx_, req, &resp));
  EXPECT_EQ(listedFor_, "se-1");
  EXPECT_EQ(query_.Limit, 0);  // passed on: the store applies it
  EXPECT_EQ(query_.Offset, 5);
  ASSERT_TRUE(query_.FromTime);
  EXPECT_EQ(query_.FromTime->Unix(), 100);
  EXPECT_FALSE(query_.ToTime);
  EXPECT_EQ(query_.Direction, "upload");
  EXPECT_FALSE(query_.Action);
  EXPECT_EQ(resp.count(), 42);
  EXPECT_EQ(resp.direction(), "upload");
  EXPECT_EQ(resp.offset(), 5u);
  EXPECT_EQ(resp.domainid(), "dom");
  EXPECT_EQ(resp.syncmappingid(), "");
}

TEST_F(HistoryControllerTest, ReportsEntriesInStoreOrderWithRepairedNames) {
  entity::HistoryEntry e;
  e.ID = 7;
  e.LocalPath = "/data/bad\xFFname";
  e.FileName = "bad\xFF\xFEname";
  e.Direction = "download";
  e.FileSize = 2048;
  e.StartTime = runtime::Time::FromUnix(1000);
  e.EndTime = runtime::Time::FromUnix(1060);
  entity::HistoryEntry second = e;
  second.ID = 3;
  second.FileName = "ok";
  entries_ = {e, second};
  countFailure_ = clienterror::Plain("count failed");
  proto::ListHistoryResponse resp;
  ASSERT_FALSE(ctl_.ListHistory(ctx_, Request(), &resp));
  ASSERT_EQ(resp.historylist_size(), 2);
  const auto& item = resp.historylist(0);
  EXPECT_EQ(item.id(), 7u);
  EXPECT_EQ(item.filename(), "bad_name");
  EXPECT_EQ(item.localabspath(), "/data/bad_name");
  EXPECT_EQ(item.starttime(), 1000);
  EXPECT_EQ(item.completetime(), 1060);
  EXPECT_EQ(item.transmittedsize(), 2048);
  EXPECT_EQ(item.operation(), "");
  EXPECT_EQ(resp.historylist(1).id(), 3u);
  EXPECT_EQ(resp.count(), 0);  // the list is still answered
}

TEST_F(HistoryControllerTest, ClearAndDeleteEchoAndPassTheirFilters) {
  std::optional<repo::ClearOption> cleared;
  svc_->onClearHistory = [&](const std::string&, const repo::ClearOption& o) {
    cleared = o;
    return clienterror::Error{};
  };
  proto::ClearHistoryRequest clear;
  clear.set_domainid("dom");
  clear.set_userid("user");
  clear.set_syncmappingid("se-1");
  clear.set_direction("download");
  clear.set_totime(500);
  proto::ClearHistoryResponse clearResp;
  ASSERT_FALSE(ctl_.ClearHistory(ctx_, clear, &clearResp));
  EXPECT_TRUE(clearResp.clearsuccess());
  EXPECT_EQ(clearResp.domainid(), "dom");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Direction(), "download");
  EXPECT_FALSE(cleared->FromTime());
  ASSERT_TRUE(cleared->ToTime());
  EXPECT_EQ(cleared->ToTime()->Unix(), 500);

  svc_->onDeleteHistory = [](const std::string&, std::uint32_t) -> clienterror::Error {
    return service::ErrSyncMappingNotFound;
  };
  proto::DeleteHistoryRequest del;
  del.set_historyid(9);
  proto::DeleteHistoryResponse delResp;
  auto err = ctl_.DeleteHistory(ctx_, del, &delResp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrSyncMappingNotFound");
  svc_->onDeleteHistory = [](const std::string&, std::uint32_t) { return clienterror::Error{}; };
  ASSERT_FALSE(ctl_.DeleteHistory(ctx_, del, &delResp));
  EXPECT_EQ(delResp.historyid(), 9u);
}

}  // namespace
}  // namespace sylvane::app::gprccontroller
