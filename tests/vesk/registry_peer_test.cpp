// The client registry against the simulator's HTTPS token endpoint:
// form-encoded sign-in and refresh bodies, refresh timing and retries,
// per-user refresh locks, expiry timers, rebuilt credentials, the VPC
// switch, and logs free of secrets.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/common/vesk/registry.h"
#include "tests/vesk/sim_fixture.h"

namespace sylvane::vesk::simtest {
namespace {

using runtime::Context;
using veskclient::FormEncode;

constexpr const char* kSecret = "s+e&c=r%et";
constexpr const char* kCode = "c+o&d=e%1";

class RegistryPeerTest : public SimFixture {
 protected:
  std::string ExpireIn(runtime::Duration d) { return runtime::FormatRFC3339(runtime::Time::Now(*clock_).Add(d).UTC()); }
  // Signs "user" in with the code; the next token answer carries these.
  clienterror::Error SignIn(const std::string& user, runtime::Duration valid, const std::string& access) {
    State({{"op", Json("add_code")}, {"code", Json(kCode)}, {"user_id", Json(user)}});
    State({{"op", Json("token")},
           {"access_token", Json(access)},
           {"refresh_token", Json("r+" + access)},
           {"expire_time", Json(ExpireIn(valid))}});
    return registry_->AddTokenByCertCode("dom", user, api_, auth_, kCode, "client&id", kSecret, "SyncTest/3",
                                         "http://127.0.0.1/cb?a=1&b=2");
  }
  std::shared_ptr<v2::Vesk> Facade(const std::string& user) {
    return v2::NewVesk("dom", user, {}, v2::FacadeEnv{registry_.get(), clock_, nullptr});
  }
  testutil::ScopedLogCapture logs_;
  Context ctx_ = Context::Background();
};

TEST_F(RegistryPeerTest, SignInFormEncodesEveryValueAndSignsRequests) {
  State({{"op", Json("require_auth")}, {"on", Json(true)}});
  // An entry made without token first: sign-in must give it a credential.
  ASSERT_FALSE(registry_->AddClientWithoutToken("dom", "u1", api_, "", auth_, "SyncTest/3"));
  ASSERT_FALSE(SignIn("u1", std::chrono::hours(2), "tok+1"));
  auto tokens = Requests("/v2/oauth/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].listener, "https");
  EXPECT_EQ(*tokens[0].body,
            "grant_type=authorization_code&code=c%2Bo%26d%3De%251&client_id=client%26id"
            "&client_secret=s%2Be%26c%3Dr%25et&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb%3Fa%3D1%26b%3D2");
  EXPECT_EQ(tokens[0].Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(tokens[0].Header("x-vorn-signature-method"), "HMAC-SHA1");
  EXPECT_EQ(tokens[0].Header("user-agent"), "SyncTest/3");

  auto v = Facade("u1");
  auto root = v->GetFile(ctx_, "1", "", "root", "");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(Requests("/v2/file/get").back().Header("authorization"), "Bearer tok+1");

  // An offset on the expiry is refused by the code exchange: nothing stored.
  State({{"op", Json("add_code")}, {"code", Json("c2")}});
  State({{"op", Json("token")}, {"expire_time", Json("2030-01-01T00:00:00+08:00")}});
  EXPECT_TRUE(registry_->AddTokenByCertCode("dom", "u2", api_, auth_, "c2", "id", "s", "", ""));
  EXPECT_EQ(registry_->GetClient("dom", "u2"), nullptr);
}

TEST_F(RegistryPeerTest, RefreshWhenLessThanTenMinutesLeft) {
  std::atomic<int> refreshed{0};
  registry_->RegisterClientRefreshFunc([&](const std::string& d, const std::string& u) {
    if (d == "dom" && u == "u1") refreshed.fetch_add(1);
  });
  ASSERT_FALSE(SignIn("u1", std::chrono::minutes(11), "tok-a"));
  auto v = Facade("u1");
  std::atomic<int> refresh_events{0};
  ASSERT_FALSE(v->Subscribe(EventType::kRefreshAuth, MakeHandler([&](const Event& ev) {
                              const auto& d = std::get<AuthRefreshEventData>(ev.EventData);
                              if (d.DomainID == "dom" && d.UserID == "u1") refresh_events.fetch_add(1);
                            })));
  ASSERT_TRUE(v->GetFile(ctx_, "1", "", "root", ""));
  EXPECT_EQ(Requests("/v2/oauth/token").size(), 1u);  // 11 minutes: no refresh
  clock_->Advance(std::chrono::minutes(2));           // 9 minutes left
  State({{"op", Json("token")},
         {"access_token", Json("tok-b")},
         {"refresh_token", Json("r-b")},
         {"expire_time", Json(ExpireIn(std::chrono::hours(2)))}});
  ASSERT_TRUE(v->GetFile(ctx_, "1", "", "root", ""));
  auto tokens = Requests("/v2/oauth/token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(*tokens[1].body,
            "grant_type=refresh_token&refresh_token=r%2Btok-a&client_id=client%26id"
            "&client_secret=s%2Be%26c%3Dr%25et");
  EXPECT_EQ(Requests("/v2/file/get").back().Header("authorization"), "Bearer tok-b");
  EXPECT_EQ(refreshed.load(), 1);
  EXPECT_EQ(refresh_events.load(), 1);  // published on the facade's bus
}

TEST_F(RegistryPeerTest, NetworkFailuresRetriedFiveTimesAndRefusalOnce) {
  ASSERT_FALSE(SignIn("u1", std::chrono::minutes(5), "tok-a"));
  auto v = Facade("u1");
  // Refused: one token request, the stored token goes out.
  Script({{"path", Json("/v2/oauth/token")}, {"status", Json(400)}, {"body", Json("bad refresh")}});
  ASSERT_TRUE(v->GetFile(ctx_, "1", "", "root", ""));
  EXPECT_EQ(Requests("/v2/oauth/token").size(), 2u);
  EXPECT_EQ(Requests("/v2/file/get").back().Header("authorization"), "Bearer tok-a");
  // Connections cut: five attempts with back-off, then the stored token.
  Script({{"path", Json("/v2/oauth/token")}, {"reset", Json(true)}, {"times", Json(5)}});
  auto got = RunAdvancing(*clock_, [&] { return v->GetFile(ctx_, "1", "", "root", ""); });
  ASSERT_TRUE(got);
  EXPECT_EQ(Requests("/v2/oauth/token").size(), 7u);
  int retries = 0;
  for (const auto& m : logs_.sink().Messages()) retries += m == "RetryToRefreshToken";
  EXPECT_EQ(retries, 5);
}

TEST_F(RegistryPeerTest, StalledRefreshOfOneUserStallsNoOther) {
  ASSERT_FALSE(SignIn("slow", std::chrono::minutes(5), "tok-slow"));
  ASSERT_FALSE(SignIn("fast", std::chrono::hours(2), "tok-fast"));
  auto slow = Facade("slow");
  auto fast = Facade("fast");
  Script({{"path", Json("/v2/oauth/token")}, {"stall_ms", Json(6000)}, {"status", Json(400)}, {"body", Json("x")}});
  std::atomic<bool> slow_done{false};
  std::thread t([&] {
    (void)slow->GetFile(ctx_, "1", "", "root", "");
    slow_done.store(true);
  });
  // Wait until the slow user's refresh has reached the endpoint.
  while (Requests("/v2/oauth/token").size() < 3) std::this_thread::yield();
  auto got = fast->GetFile(ctx_, "1", "", "root", "");
  EXPECT_TRUE(got);
  EXPECT_FALSE(slow_done.load());  // the other user did not wait for it
  // A new sign-in does not wait for it either (no registry lock held).
  State({{"op", Json("token")},
         {"access_token", Json("tok-3")},
         {"refresh_token", Json("r3")},
         {"expire_time", Json(ExpireIn(std::chrono::hours(2)))}});
  State({{"op", Json("add_code")}, {"code", Json("third")}});
  // The scripted stall applies once; this exchange is answered at once.
  EXPECT_FALSE(registry_->AddTokenByCertCode("dom", "third", api_, auth_, "third", "id", "s", "", ""));
  EXPECT_FALSE(slow_done.load());
  t.join();
}

TEST_F(RegistryPeerTest, ExpiryTimerFiresOnceAndIsReplacedOrCancelled) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> expired;
  registry_->RegisterClientExpiredFunc([&](const std::string&, const std::string& u) {
    std::lock_guard l(mu);
    expired.push_back(u);
    cv.notify_all();
  });
  auto facade = Facade("u9");
  std::vector<std::string> auth_events;
  ASSERT_FALSE(facade->Subscribe(EventType::kAuth, MakeHandler([&](const Event& ev) {
                                   const auto& d = std::get<AuthStatusEventData>(ev.EventData);
                                   // The refusal calls back on this thread; the
                                   // events of later timers are not looked at.
                                   if (d.Status == AuthStatus::kExpired && d.UserID == "u5") {
                                     auth_events.push_back(d.UserID);
                                   }
                                 })));
  const auto now = runtime::Time::Now(*clock_);
  EXPECT_EQ(registry_->AddToken("dom", "u5", api_, auth_, "t", "", "", now.Add(std::chrono::minutes(5))),
            veskerror::ErrTokenExpired);
  EXPECT_EQ(auth_events, (std::vector<std::string>{"u5"}));  // every facade hears every user
  EXPECT_EQ(registry_->GetClient("dom", "u5"), nullptr);
  {
    std::unique_lock l(mu);
    ASSERT_EQ(expired, (std::vector<std::string>{"u5"}));
    expired.clear();
  }
  ASSERT_FALSE(registry_->AddToken("dom", "u1", api_, auth_, "t1", "", "", now.Add(std::chrono::hours(2))));
  ASSERT_FALSE(registry_->AddToken("dom", "u1", api_, auth_, "t2", "", "", now.Add(std::chrono::hours(3))));
  ASSERT_FALSE(registry_->AddToken("dom", "u2", api_, auth_, "t3", "", "", now.Add(std::chrono::hours(2))));
  registry_->ClearToken("dom", "u2");
  EXPECT_EQ(clock_->PendingTimers(), 1u);  // u1's latest only
  clock_->Advance(std::chrono::hours(2));  // the replaced and cleared ones would be due now
  clock_->Advance(std::chrono::minutes(50));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !expired.empty(); }));
  EXPECT_EQ(expired, (std::vector<std::string>{"u1"}));
}

TEST_F(RegistryPeerTest, VpcSwitchAndEndpoints) {
  EXPECT_EQ(registry_->NormaliseApiEndpoint("https://api.corvanecloud.test", "d9"), "d9.api.corvanecloud.test");
  EXPECT_EQ(registry_->NormaliseApiEndpoint("http://host.test:8", "d9"), "host.test:8");
  EXPECT_EQ(registry_->NormaliseApiEndpoint("", "d9"), "d9.api.corvanecloud.test");
  EXPECT_EQ(registry_->SetClientVpcEndpoint("dom", "nobody", "x"), veskclient::ErrClientNotExist);

  auto v = SignedIn("u1");
  const std::string vpc = "localhost:" + std::to_string(sim_->port());
  ASSERT_FALSE(registry_->SetClientVpcEndpoint("dom", "u1", vpc));
  ASSERT_TRUE(v->GetFile(ctx_, "1", "", "root", ""));
  EXPECT_EQ(Requests("/v2/file/get").back().Header("host"), api_);
  v->UseVPC(true);
  ASSERT_TRUE(v->GetFile(ctx_, "1", "", "root", ""));
  EXPECT_EQ(Requests("/v2/file/get").back().Header("host"), vpc);
  v->UseVPC(false);
  ASSERT_TRUE(v->GetFile(ctx_, "1", "", "root", ""));
  EXPECT_EQ(Requests("/v2/file/get").back().Header("host"), api_);
  // A network failure on the VPC endpoint has its own value.
  v->UseVPC(true);
  v->SetMaxRetryCnt(0);
  Script({{"path", Json("/v2/file/get")}, {"reset", Json(true)}});
  EXPECT_EQ(v->GetFile(ctx_, "1", "", "root", "").error(), veskerror::ErrVPCNetworkFailed);
}

TEST_F(RegistryPeerTest, NoLogLineHoldsASecret) {
  ASSERT_FALSE(SignIn("u1", std::chrono::minutes(5), "tok-secret-a"));
  auto v = Facade("u1");
  Script({{"path", Json("/v2/oauth/token")}, {"status", Json(400)}, {"body", Json("refused r+tok-secret-a")}});
  (void)v->GetFile(ctx_, "1", "", "root", "");
  State({{"op", Json("add_code")}, {"code", Json("code-secret")}});
  Script({{"path", Json("/v2/oauth/token")}, {"status", Json(400)}, {"body", Json("code-secret refused")}});
  EXPECT_TRUE(registry_->AddTokenByCertCode("dom", "u2", api_, auth_, "code-secret", "id", kSecret, "", ""));
  auto lines = logs_.sink().Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const std::string& secret :
         std::vector<std::string>{"tok-secret-a", "code-secret", kSecret, FormEncode(kSecret)}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace sylvane::vesk::simtest
