// The share-token provider installed in a real facade, against the drive
// service simulator: tokens the service hands out for a share's password
// open the share's listing, and a wrong password stores nothing.

#include <gtest/gtest.h>

#include <string>

#include "sylvane/common/datatransfer/sharetokenprovider/key_store.h"
#include "sylvane/common/datatransfer/sharetokenprovider/share_token_provider.h"
#include "tests/vesk/sim_fixture.h"

namespace sylvane::vesk::simtest {
namespace {

namespace stp = datatransfer::sharetokenprovider;

class ShareTokenPeerTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    dir_ = std::make_unique<TempDir>();
    vesk_ = SignedIn();
    State({{"op", Json("add_share")},
           {"share_id", Json("s1")},
           {"share_pwd", Json("open-sesame")},
           {"file_id", Json("root")}});
    State({{"op", Json("add_file")}, {"name", Json("shared.txt")}, {"content", Json("hello")}});
    stp::ShareTokenProviderOptions opts;
    opts.clock = clock_;
    opts.dao.keys = std::make_shared<stp::FileKeyStore>(dir_->path() + "/keys");
    auto p = stp::NewShareTokenProvider(dir_->path() + "/db", vesk_, {}, opts);
    ASSERT_TRUE(p) << p.error().Verbose();
    provider_ = *p;
    vesk_->SetShareTokenProvider(provider_);
  }
  void TearDown() override {
    if (provider_) provider_->Destroy();
  }

  std::unique_ptr<TempDir> dir_;
  std::shared_ptr<v2::Vesk> vesk_;
  std::shared_ptr<stp::ShareTokenProviderImpl> provider_;
  runtime::Context ctx_ = runtime::Context::Background();
};

TEST_F(ShareTokenPeerTest, SavedPasswordGivesTokensThatOpenTheShare) {
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s1", "open-sesame", "", 0));
  auto page = vesk_->ListFileMeta(ctx_, "", "s1", "root", "", 10);
  ASSERT_TRUE(page) << page.error().Verbose();
  EXPECT_EQ(Requests("/v2/share_link/get_share_token").size(), 1u);

  // Close to its expiry (two hours by default) the token is renewed once,
  // from the stored password, and the new one works.
  clock_->Advance(std::chrono::seconds(7200 - 599));
  page = vesk_->ListFileMeta(ctx_, "", "s1", "root", "", 10);
  ASSERT_TRUE(page) << page.error().Verbose();
  page = vesk_->ListFileMeta(ctx_, "", "s1", "root", "", 10);
  ASSERT_TRUE(page) << page.error().Verbose();
  const auto asked = Requests("/v2/share_link/get_share_token");
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(asked[1].body);
  EXPECT_NE(asked[1].body->find("open-sesame"), std::string::npos);
}

TEST_F(ShareTokenPeerTest, WrongPasswordIsTheServicesErrorAndStoresNothing) {
  auto err = provider_->SaveShareLinkInfo(ctx_, "dom", "s1", "guess", "", 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("SharePwd"), std::string::npos) << err.Verbose();
  auto tok = provider_->GetShareToken(ctx_, "dom", "user-1", "s1");
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error(), stp::ErrShareNotExist);
  // Without a token the facade's listing of the share fails.
  EXPECT_FALSE(vesk_->ListFileMeta(ctx_, "", "s1", "root", "", 10));
}

TEST_F(ShareTokenPeerTest, LifetimeAskedOfTheService) {
  provider_->SetExpiredTime(ctx_, std::chrono::seconds(900));
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s1", "open-sesame", "", 0));
  const auto asked = Requests("/v2/share_link/get_share_token");
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(asked[0].body);
  EXPECT_NE(asked[0].body->find("\"expire_sec\":900"), std::string::npos) << *asked[0].body;
  // A 900 s token is already inside the 600 s window after 301 s.
  clock_->Advance(std::chrono::seconds(301));
  ASSERT_TRUE(vesk_->ListFileMeta(ctx_, "", "s1", "root", "", 10));
  EXPECT_EQ(Requests("/v2/share_link/get_share_token").size(), 2u);
}

}  // namespace
}  // namespace sylvane::vesk::simtest
