#include "sylvane/common/datatransfer/sharetokenprovider/share_token_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "sylvane/common/datatransfer/sharetokenprovider/key_store_test_util.h"
#include "sylvane/common/datatransfer/sharetokenprovider/recording_share_vesk_test_util.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::sharetokenprovider {
namespace {

using sharetokentest::FixedKeyStore;
using sharetokentest::RecordingShareVesk;
using sharetokentest::TestKey;
namespace v2 = vesk::v2;
namespace veskerror = vesk::veskerror;

class ShareTokenProviderTest : public testutil::TempDirTest {
 protected:
  ShareTokenProviderTest() : TempDirTest("sharetoken") {}

  void SetUp() override {
    TempDirTest::SetUp();
    clock_ = std::make_shared<runtime::FakeClock>();
    keys_ = std::make_shared<FixedKeyStore>(TestKey());
    vesk_ = std::make_shared<RecordingShareVesk>(clock_);
    provider_ = Open();
  }
  void TearDown() override {
    if (provider_) provider_->Destroy();
    TempDirTest::TearDown();
  }

  std::shared_ptr<ShareTokenProviderImpl> Open() {
    ShareTokenProviderOptions opts;
    opts.clock = clock_;
    opts.dao.keys = keys_;
    auto p = NewShareTokenProvider(dir_.string(), vesk_, log::GetDefaultLogger(), opts);
    EXPECT_TRUE(p) << p.error().Verbose();
    return p ? *p : nullptr;
  }
  std::int64_t NowMs(std::chrono::seconds from_now = {}) const {
    return runtime::Time::Now(*clock_).Add(from_now).UnixMilli();
  }
  // The service demands the human check for every token request.
  void DemandVerification() {
    vesk_->onToken = [](const sharetokentest::TokenCall&) {
      return v2::ShareTokenResult{{}, true, clienterror::Error(veskerror::ErrInvalidQuorvParam)};
    };
  }

  runtime::Context ctx_ = runtime::Context::Background();
  std::shared_ptr<runtime::FakeClock> clock_;
  std::shared_ptr<FixedKeyStore> keys_;
  std::shared_ptr<RecordingShareVesk> vesk_;
  std::shared_ptr<ShareTokenProviderImpl> provider_;
};

TEST_F(ShareTokenProviderTest, SavedLinkHandsOutItsTokenUntilTheRenewalWindow) {
  vesk_->tokenLifetime = std::chrono::seconds(3600);
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", "", 0));
  auto calls = vesk_->TokenCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].shareID, "s");
  EXPECT_EQ(calls[0].password, "pwd");
  EXPECT_EQ(calls[0].domainID, "dom");
  EXPECT_FALSE(calls[0].expireSec);  // no lifetime asked by default

  // 600 s or more left: the saved token; less: one renewal.
  clock_->Advance(std::chrono::seconds(3000));
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "user", "s").value_or(""), "tok-1");
  EXPECT_EQ(vesk_->TokenCalls().size(), 1u);
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "user", "s").value_or(""), "tok-2");
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "user", "s").value_or(""), "tok-2");
  calls = vesk_->TokenCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].password, "pwd");  // from the store
}

TEST_F(ShareTokenProviderTest, RenewalMarginAndLifetimeFollowTheSetters) {
  provider_->SetExpiredTime(ctx_, std::chrono::milliseconds(1800900));
  provider_->SetAdvancedRefreshTime(ctx_, std::chrono::seconds(60));
  vesk_->tokenLifetime = std::chrono::seconds(1800);
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", "", 0));
  EXPECT_EQ(vesk_->TokenCalls().at(0).expireSec, 1800);  // whole seconds

  clock_->Advance(std::chrono::seconds(1740));
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").value_or(""), "tok-1");
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").value_or(""), "tok-2");
}

TEST_F(ShareTokenProviderTest, UnknownShareIsNotFoundAndLogged) {
  testutil::ScopedLogCapture capture;
  provider_->Destroy();
  provider_ = Open();  // logs to the capture
  auto tok = provider_->GetShareToken(ctx_, "dom", "u", "never-saved");
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error(), ErrShareNotExist);
  EXPECT_TRUE(vesk_->TokenCalls().empty());
  const auto msgs = capture.sink().Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "GetShareTokenFromDBErr"), msgs.end());
}

TEST_F(ShareTokenProviderTest, WrongPasswordStoresNothingAndKeepsTheOldOne) {
  const auto wrong = clienterror::Error(veskerror::ErrForbidden);
  vesk_->onToken = [&](const sharetokentest::TokenCall& c) {
    if (c.password != "right") return v2::ShareTokenResult{{}, false, wrong};
    return v2::ShareTokenResult{vesk_->MakeToken("good", std::chrono::hours(2)), false, {}};
  };
  EXPECT_EQ(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "bad", "", 0), wrong);
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").error(), ErrShareNotExist);

  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "right", "", 0));
  EXPECT_EQ(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "bad", "", 0), wrong);
  EXPECT_EQ(provider_->Dao().GetShareLinkInfo(ctx_, "dom", "s")->SharePwd, "right");
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").value_or(""), "good");
}

TEST_F(ShareTokenProviderTest, SavingAgainUpdatesThePassword) {
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "one", "", 0));
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "two", "", 0));
  EXPECT_EQ(provider_->Dao().GetShareLinkInfo(ctx_, "dom", "s")->SharePwd, "two");
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").value_or(""), "tok-2");
}

TEST_F(ShareTokenProviderTest, VerificationBoundShareTakesOnlyAProvenLiveToken) {
  DemandVerification();
  const auto rejected = clienterror::Error(veskerror::ErrShareLinkTokenInvalid);
  vesk_->onList = [&](const sharetokentest::ListCall& c) -> clienterror::Result<v2::Page<v2::FileInfo>> {
    if (c.shareToken != "host-token") return std::unexpected(rejected);
    return v2::Page<v2::FileInfo>{};
  };
  struct Case {
    const char* name;
    std::string token;
    std::int64_t expiryMs;
    clienterror::Error want;
    std::size_t lists;  // listings made
  };
  const Case cases[] = {
      {"empty", "", NowMs(std::chrono::hours(1)), ErrInvalidShareToken, 0},
      {"expired", "host-token", NowMs(-std::chrono::seconds(1)), ErrInvalidShareToken, 0},
      {"rejected", "forged", NowMs(std::chrono::hours(1)), rejected, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = vesk_->ListCalls().size();
    EXPECT_EQ(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", c.token, c.expiryMs), c.want);
    EXPECT_EQ(vesk_->ListCalls().size() - before, c.lists);
    EXPECT_EQ(provider_->Dao().GetShareLinkInfo(ctx_, "dom", "s").error(), ErrShareNotExist);
  }

  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", "host-token", NowMs(std::chrono::hours(1))));
  const auto list = vesk_->ListCalls().back();
  EXPECT_EQ(list.driveID, "");
  EXPECT_EQ(list.shareID, "s");
  EXPECT_EQ(list.parentID, "root");
  EXPECT_EQ(list.marker, "");
  EXPECT_EQ(list.limit, 1);
  EXPECT_EQ(list.domainID, "dom");
  EXPECT_EQ(list.shareToken, "host-token");
  auto stored = provider_->Dao().GetShareLinkInfo(ctx_, "dom", "s");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->EnableQuorv);

  // Handed out unchanged inside the renewal window, never renewed, until it
  // expires.
  const auto tokenCalls = vesk_->TokenCalls().size();
  clock_->Advance(std::chrono::minutes(59));
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").value_or(""), "host-token");
  clock_->Advance(std::chrono::seconds(60));
  auto after = provider_->GetShareToken(ctx_, "dom", "u", "s");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), veskerror::ErrShareLinkTokenInvalid);
  EXPECT_EQ(vesk_->TokenCalls().size(), tokenCalls);
}

TEST_F(ShareTokenProviderTest, HostExpiriesAtTheEndsOfTheRange) {
  DemandVerification();
  EXPECT_EQ(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", "t", std::numeric_limits<std::int64_t>::min()),
            ErrInvalidShareToken);
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", "t", std::numeric_limits<std::int64_t>::max()));
  clock_->Advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").value_or(""), "t");
}

TEST_F(ShareTokenProviderTest, ProvenTokenIsNotListedAgainBeforeItExpires) {
  DemandVerification();
  const auto expiry = NowMs(std::chrono::hours(1));
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", "host-token", expiry));
  clock_->Advance(std::chrono::minutes(30));
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", "host-token", expiry));
  EXPECT_EQ(vesk_->ListCalls().size(), 1u);
  // Another password makes another proof.
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd2", "host-token", expiry));
  EXPECT_EQ(vesk_->ListCalls().size(), 2u);
  // Once the proof has expired, so has the token itself.
  clock_->Advance(std::chrono::minutes(31));
  EXPECT_EQ(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd2", "host-token", expiry), ErrInvalidShareToken);
}

TEST_F(ShareTokenProviderTest, RemovingForgetsTokenAndLinkAndToleratesUnknownShares) {
  EXPECT_FALSE(provider_->RemoveShareLinkInfo(ctx_, "dom", "never"));
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", "", 0));
  ASSERT_FALSE(provider_->RemoveShareLinkInfo(ctx_, "dom", "s"));
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").error(), ErrShareNotExist);
  EXPECT_EQ(vesk_->TokenCalls().size(), 1u);
}

TEST_F(ShareTokenProviderTest, AfterARestartTokensComeFromTheStoredPassword) {
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "kept-pwd", "", 0));
  DemandVerification();
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "q", "q-pwd", "host", NowMs(std::chrono::hours(1))));
  provider_->Destroy();
  provider_ = Open();
  ASSERT_TRUE(provider_);
  vesk_->onToken = nullptr;

  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").value_or(""), "tok-3");
  EXPECT_EQ(vesk_->TokenCalls().back().password, "kept-pwd");
  // The host's token was not kept: the verification-bound share waits for a
  // new one.
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "q").error(), veskerror::ErrShareLinkTokenInvalid);
}

TEST_F(ShareTokenProviderTest, ServiceFailureOnRenewalIsReturned) {
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", "", 0));
  const auto down = clienterror::Error(veskerror::ErrInternalError);
  vesk_->onToken = [&](const sharetokentest::TokenCall&) { return v2::ShareTokenResult{{}, false, down}; };
  clock_->Advance(std::chrono::hours(3));
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").error(), down);
}

TEST_F(ShareTokenProviderTest, FacadeInstalledWithTheProviderIsNotKeptAlive) {
  ASSERT_FALSE(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", "", 0));
  std::weak_ptr<RecordingShareVesk> gone = vesk_;
  vesk_.reset();
  EXPECT_TRUE(gone.expired());
  // Live tokens are still handed out; a renewal has nobody to ask.
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").value_or(""), "tok-1");
  clock_->Advance(std::chrono::hours(3));
  EXPECT_EQ(provider_->GetShareToken(ctx_, "dom", "u", "s").error(), ErrShareTokenNoFacade);
  EXPECT_EQ(provider_->SaveShareLinkInfo(ctx_, "dom", "s", "pwd", "", 0), ErrShareTokenNoFacade);
}

TEST(ShareTokenCacheKeyTest, KeyIsIdsAndTheDigestOfPasswordAndToken) {
  // MD5("pwd#tok") as Python's hashlib gives it.
  EXPECT_EQ(GetValidateCacheKey("d", "s", "pwd", "tok"), "d#s#fd25997fe1b97356c591f6d7edf3d360");
  EXPECT_NE(GetValidateCacheKey("d", "s", "pwd", "tok"), GetValidateCacheKey("d", "s", "pwd", "tok2"));
}

TEST(TtlCacheTest, EntriesExpireOnTheClockAndTheSoonestMakesRoom) {
  auto clock = std::make_shared<runtime::FakeClock>();
  TtlCache<bool> cache(2, clock);
  EXPECT_TRUE(cache.Set("zero", true, runtime::Duration::zero()).Is(ErrCacheTtlNotPositive));
  ASSERT_FALSE(cache.Set("a", true, std::chrono::seconds(10)));
  ASSERT_FALSE(cache.Set("b", true, std::chrono::seconds(30)));
  ASSERT_FALSE(cache.Set("c", true, std::chrono::seconds(20)));  // full: "a" goes
  EXPECT_FALSE(cache.Get("a"));
  EXPECT_TRUE(cache.Get("b"));
  EXPECT_TRUE(cache.Get("c"));
  clock->Advance(std::chrono::seconds(20));
  EXPECT_FALSE(cache.Get("c"));
  EXPECT_TRUE(cache.Get("b"));
  clock->Advance(std::chrono::seconds(10));
  EXPECT_FALSE(cache.Get("b"));
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace sylvane::datatransfer::sharetokenprovider
