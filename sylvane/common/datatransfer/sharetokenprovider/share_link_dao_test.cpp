#include "sylvane/common/datatransfer/sharetokenprovider/share_link_dao.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sylvane/common/datatransfer/sharetokenprovider/key_store_test_util.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "tests/support/command_output.h"

namespace sylvane::datatransfer::sharetokenprovider {
namespace {

using sharetokentest::FixedKeyStore;
using sharetokentest::Hex;
using sharetokentest::TestKey;

class ShareLinkDaoTest : public testutil::TempDirTest {
 protected:
  ShareLinkDaoTest() : TempDirTest("sharelinkdao") {}

  void SetUp() override {
    TempDirTest::SetUp();
    clock_ = std::make_shared<runtime::FakeClock>();
    keys_ = std::make_shared<FixedKeyStore>(TestKey());
  }

  std::unique_ptr<ShareLinkDao> Open() {
    auto dao = ShareLinkDao::New(dir_.string(), log::GetDefaultLogger(), {keys_, clock_, nullptr});
    EXPECT_TRUE(dao) << dao.error().Verbose();
    return dao ? std::move(*dao) : nullptr;
  }
  std::string DbPath() const { return (dir_ / kShareLinkDbName).string(); }
  std::string Sql(const std::string& sql) {
    std::string out;
    EXPECT_EQ(testsupport::RunCommand("sqlite3 '" + DbPath() + "' \"" + sql + "\"", out), 0) << sql;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  ShareLink Link(std::string share, std::string pwd) {
    return {"dom", std::move(share), std::move(pwd), false, {}, {}};
  }

  runtime::Context ctx_ = runtime::Context::Background();
  std::shared_ptr<runtime::FakeClock> clock_;
  std::shared_ptr<FixedKeyStore> keys_;
};

TEST_F(ShareLinkDaoTest, InsertReadUpdateDelete) {
  auto dao = Open();
  ASSERT_TRUE(dao);
  const auto t0 = runtime::Time::Now(*clock_);
  auto ins = dao->InsertShareLink(ctx_, Link("s1", "pw-one"));
  ASSERT_TRUE(ins) << ins.error().Verbose();
  EXPECT_TRUE(ins->CreatedAt.Equal(t0));
  EXPECT_TRUE(ins->UpdatedAt.Equal(t0));

  auto got = dao->GetShareLinkInfo(ctx_, "dom", "s1");
  ASSERT_TRUE(got) << got.error().Verbose();
  EXPECT_EQ(got->SharePwd, "pw-one");
  EXPECT_FALSE(got->EnableQuorv);
  EXPECT_TRUE(got->CreatedAt.Equal(t0));

  clock_->Advance(std::chrono::seconds(30));
  ASSERT_FALSE(dao->UpdateShareLinkInfo(ctx_, "dom", "s1", std::nullopt, true));
  got = dao->GetShareLinkInfo(ctx_, "dom", "s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SharePwd, "pw-one");  // not given: kept
  EXPECT_TRUE(got->EnableQuorv);
  EXPECT_TRUE(got->CreatedAt.Equal(t0));
  EXPECT_TRUE(got->UpdatedAt.Equal(t0.Add(std::chrono::seconds(30))));

  ASSERT_FALSE(dao->UpdateShareLinkInfo(ctx_, "dom", "s1", "pw-two", std::nullopt));
  got = dao->GetShareLinkInfo(ctx_, "dom", "s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SharePwd, "pw-two");
  EXPECT_TRUE(got->EnableQuorv);

  // The same share id in another domain is another link.
  ShareLink other = Link("s1", "other-domain");
  other.DomainID = "dom2";
  ASSERT_TRUE(dao->InsertShareLink(ctx_, other));
  EXPECT_EQ(dao->GetShareLinkInfo(ctx_, "dom2", "s1")->SharePwd, "other-domain");

  EXPECT_FALSE(dao->DeleteShareLinkInfo(ctx_, "dom", "s1"));
  EXPECT_TRUE(dao->GetShareLinkInfo(ctx_, "dom2", "s1"));
  EXPECT_FALSE(dao->Close());
}

TEST_F(ShareLinkDaoTest, MissingAndDuplicateLinksGiveTheStoreErrors) {
  testutil::ScopedLogCapture capture;
  auto dao = Open();
  ASSERT_TRUE(dao);
  auto got = dao->GetShareLinkInfo(ctx_, "dom", "nope");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrShareNotExist);
  EXPECT_EQ(dao->DeleteShareLinkInfo(ctx_, "dom", "nope"), ErrShareNotExist);
  EXPECT_EQ(dao->UpdateShareLinkInfo(ctx_, "dom", "nope", "x", true), ErrShareNotExist);

  ASSERT_TRUE(dao->InsertShareLink(ctx_, Link("s", "a")));
  auto dup = dao->InsertShareLink(ctx_, Link("s", "b"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrShareAlreadyExists);
  EXPECT_EQ(dao->GetShareLinkInfo(ctx_, "dom", "s")->SharePwd, "a");

  bool sawNotExist = false, sawInsertFail = false;
  for (const auto& r : capture.sink().Records()) {
    if (r.value("Message", "") == "ShareInfoNotExist") {
      sawNotExist = true;
      EXPECT_EQ(r.value("DomainID", ""), "dom");
      EXPECT_EQ(r.value("ShareID", ""), "nope");
    }
    if (r.value("Message", "") == "FailToInsertShareInfo") sawInsertFail = true;
  }
  EXPECT_TRUE(sawNotExist);
  EXPECT_TRUE(sawInsertFail);
}

TEST_F(ShareLinkDaoTest, PasswordsAreNeverStoredInPlain) {
  auto dao = Open();
  ASSERT_TRUE(dao);
  const std::string pwd = "Plain-Password-42";
  ASSERT_TRUE(dao->InsertShareLink(ctx_, Link("s", pwd)));
  ASSERT_FALSE(dao->UpdateShareLinkInfo(ctx_, "dom", "s", pwd + "!", false));
  ASSERT_TRUE(dao->InsertShareLink(ctx_, Link("t", pwd)));
  ASSERT_FALSE(dao->Close());

  const std::string rows = Sql("SELECT share_id, share_pwd, share_pwd_version FROM share_link ORDER BY share_id");
  EXPECT_EQ(rows.find("Plain-Password"), std::string::npos) << rows;
  EXPECT_NE(rows.find("|" + std::string(kSealedVersionFile)), std::string::npos) << rows;
  // Nor anywhere in the file or its journal, nor the key.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("Plain-Password"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(TestKey()), std::string::npos) << entry.path();
  }
  // Keyed by both ids, with an index on the write time.
  const std::string schema = Sql(".schema share_link");
  EXPECT_NE(schema.find("PRIMARY KEY (`domain_id`,`share_id`)"), std::string::npos) << schema;
  EXPECT_NE(schema.find("(`updated_at`)"), std::string::npos) << schema;
}

TEST_F(ShareLinkDaoTest, LegacyRowReadsInPlainAndIsSealedOnItsNextWrite) {
  {
    auto dao = Open();
    ASSERT_TRUE(dao);
  }
  const std::string key = CalMD5("old-share");
  std::string v1;
  ASSERT_EQ(testsupport::RunCommand("printf '%s' 'legacy-pw' | openssl enc -aes-256-cbc -K " + Hex(key) + " -iv " +
                                        Hex(key.substr(0, 16)) + " -base64 -A",
                                    v1),
            0);
  Sql("INSERT INTO share_link VALUES ('dom','old-share','" + v1 +
      "','v1',0,'2024-01-01 00:00:00+00:00','2024-01-01 00:00:00+00:00')");

  auto dao = Open();
  ASSERT_TRUE(dao);
  auto got = dao->GetShareLinkInfo(ctx_, "dom", "old-share");
  ASSERT_TRUE(got) << got.error().Verbose();
  EXPECT_EQ(got->SharePwd, "legacy-pw");

  ASSERT_FALSE(dao->UpdateShareLinkInfo(ctx_, "dom", "old-share", std::nullopt, true));
  EXPECT_EQ(Sql("SELECT share_pwd_version FROM share_link WHERE share_id='old-share'"), kSealedVersionFile);
  EXPECT_NE(Sql("SELECT share_pwd FROM share_link WHERE share_id='old-share'"), v1);
  got = dao->GetShareLinkInfo(ctx_, "dom", "old-share");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SharePwd, "legacy-pw");
  EXPECT_TRUE(got->EnableQuorv);
}

TEST_F(ShareLinkDaoTest, UnreadableStoredPasswordIsReplacedByANewOne) {
  {
    auto dao = Open();
    ASSERT_TRUE(dao);
  }
  Sql("INSERT INTO share_link VALUES ('dom','s','damaged','v1',1,'2024-01-01 00:00:00+00:00','2024-01-01 "
      "00:00:00+00:00')");
  auto dao = Open();
  ASSERT_TRUE(dao);
  auto got = dao->GetShareLinkInfo(ctx_, "dom", "s");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrSharePwdUnreadable));
  // Without a new password there is nothing sound to write back.
  EXPECT_TRUE(dao->UpdateShareLinkInfo(ctx_, "dom", "s", std::nullopt, false).Is(ErrSharePwdUnreadable));
  ASSERT_FALSE(dao->UpdateShareLinkInfo(ctx_, "dom", "s", "fresh", std::nullopt));
  got = dao->GetShareLinkInfo(ctx_, "dom", "s");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SharePwd, "fresh");
  EXPECT_TRUE(got->EnableQuorv);
}

TEST_F(ShareLinkDaoTest, OpeningPrunesToTheLinksWrittenLast) {
  struct Case {
    int rows;
    int deleted;
  };
  for (const Case c : {Case{5000, 0}, Case{5003, 3}}) {
    SCOPED_TRACE(c.rows);
    std::filesystem::remove_all(dir_);
    {
      auto dao = Open();
      ASSERT_TRUE(dao);
    }
    // Rows written one second apart, oldest first, inserted in a shuffled
    // order so that neither rowid nor insertion order gives the answer.
    std::string sql = "BEGIN;";
    for (int i = 0; i < c.rows; ++i) {
      const int k = (i * 7919) % c.rows;
      char when[64];
      std::snprintf(when, sizeof when, "2024-01-01 %02d:%02d:%02d+00:00", k / 3600, (k / 60) % 60, k % 60);
      sql +=
          "INSERT INTO share_link VALUES ('dom','s" + std::to_string(k) + "','p','',0,'" + when + "','" + when + "');";
    }
    sql += "COMMIT;";
    std::ofstream(dir_ / "fill.sql") << sql;
    std::string out;
    ASSERT_EQ(testsupport::RunCommand("sqlite3 '" + DbPath() + "' < '" + (dir_ / "fill.sql").string() + "'", out), 0);
    ASSERT_EQ(Sql("SELECT count(*) FROM share_link"), std::to_string(c.rows));

    testutil::ScopedLogCapture capture;
    auto dao = Open();
    ASSERT_TRUE(dao);
    ASSERT_FALSE(dao->Close());
    EXPECT_EQ(Sql("SELECT count(*) FROM share_link"), std::to_string(std::min(c.rows, 5000)));
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(Sql("SELECT count(*) FROM share_link WHERE share_id='s" + std::to_string(k) + "'"),
                k < c.deleted ? "0" : "1")
          << k;
    const auto msgs = capture.sink().Records();
    const bool pruned = std::any_of(msgs.begin(), msgs.end(), [&](const auto& r) {
      return r.value("Message", "") == "DeletedOldShareLink" && r.value("DeletedCnt", -1) == c.deleted;
    });
    const bool skipped = std::any_of(msgs.begin(), msgs.end(), [&](const auto& r) {
      return r.value("Message", "") == "NoNeedToBulkDelete" && r.value("TotalCnt", -1) == c.rows;
    });
    EXPECT_EQ(pruned, c.deleted > 0);
    EXPECT_EQ(skipped, c.deleted == 0);
  }
}

TEST_F(ShareLinkDaoTest, AFolderThatCannotHoldTheFileFailsToOpen) {
  testutil::ScopedLogCapture capture;
  std::filesystem::create_directories(dir_.parent_path());
  std::ofstream(dir_.string()) << "a file where the folder should be";
  auto dao = ShareLinkDao::New(dir_.string(), log::GetDefaultLogger(), {keys_, clock_, nullptr});
  EXPECT_FALSE(dao);
  const auto msgs = capture.sink().Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "NewShareInfoDaoFailed"), msgs.end());
  std::filesystem::remove(dir_);
}

TEST(ShareLinkErrorTest, RecordLayerTextsMapToTheStoreValues) {
  EXPECT_FALSE(ParseShareLinkError({}));
  EXPECT_EQ(ParseShareLinkError(clienterror::Plain("record not found")), ErrShareNotExist);
  EXPECT_EQ(ParseShareLinkError(clienterror::Plain("UNIQUE constraint failed: share_link.domain_id")),
            ErrShareAlreadyExists);
  const auto other = clienterror::Plain("disk I/O error");
  EXPECT_EQ(ParseShareLinkError(other), other);
}

}  // namespace
}  // namespace sylvane::datatransfer::sharetokenprovider
