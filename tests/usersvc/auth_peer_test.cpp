#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/app/gprccontroller/auth_controller.h"
#include "sylvane/app/gprccontroller/stream_fakes_test_util.h"
#include "sylvane/common/metric/meter.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/infra/tolk/vesk_credential_provider.h"
#include "sylvane/infra/veskclientfactory/user_agent.h"
#include "sylvane/infra/veskclientfactory/vesk_factory.h"
#include "sylvane/proto/auth.pb.h"
#include "tests/vesk/sim_fixture.h"

namespace sylvane::usersvctest {
namespace {

using app::gprccontroller::AuthController;
using app::gprccontroller::AuthOptions;
using vesk::simtest::Json;

// Counts the builds the sign-ins ask for; builds nothing.
class CountingServices final : public app::factory::SyncMappingServiceFactory {
 public:
  clienterror::Result<std::shared_ptr<app::factory::SyncMappingService>> GetSyncMappingService(
      const std::string& domain_id, const std::string& user_id) override {
    std::lock_guard l(mu);
    asked.push_back(domain_id + "#" + user_id);
    return std::unexpected(clienterror::Plain("not built in this test"));
  }
  void Destroy() override {}
  std::vector<std::string> Asked() {
    std::lock_guard l(mu);
    return asked;
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

// A token stream whose writes can be held at a gate, as a busy transport
// would hold them.
class GatedTokenStream final : public app::gprccontroller::TokenStream {
 public:
  bool Read(proto::TokenRequestStream* m) override { return inner.Read(m); }
  bool Write(const proto::TokenNotifyStream& m) override {
    {
      std::unique_lock l(mu);
      ++entered;
      cv.notify_all();
      cv.wait(l, [&] { return open; });
    }
    return inner.Write(m);
  }
  bool IsCancelled() const override { return false; }
  void Hold() {
    std::lock_guard l(mu);
    open = false;
  }
  void Release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  int Entered() {
    std::lock_guard l(mu);
    return entered;
  }
  app::gprccontroller::FakeBidiStream<proto::TokenRequestStream, proto::TokenNotifyStream> inner;
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int entered = 0;
};

class AuthPeerTest : public vesk::simtest::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    vesks_ = std::make_unique<veskclientfactory::VeskFactoryImpl>(
        log::GetDefaultLogger(), vesk::v2::FacadeEnv{registry_.get(), clock_, nullptr});
  }
  void TearDown() override {
    if (server_.joinable()) {
      stream_.inner.CloseInput();
      stream_.Release();
      server_.join();
    }
  }
  void Open(std::size_t queue = 16) {
    AuthOptions o;
    o.vesks = vesks_.get();
    o.services = &services_;
    o.userAgent = [] { return clienterror::Result<std::string>(kUA); };
    o.oauthClient = [] { return std::make_pair(std::string("client-1"), std::string("s3cret")); };
    o.clock = clock_;
    o.noticeQueue = queue;
    ctl_ = std::make_unique<AuthController>(o);
    server_ = std::thread([this] { ctl_->Token(stream_); });
  }
  proto::TokenRequestStream SignInRequest(const std::string& user, const std::string& code, std::int64_t seq) {
    proto::TokenRequestStream r;
    r.set_domainid("dom");
    r.set_userid(user);
    r.set_certcode(code);
    r.set_apiendpoint(api_);
    r.set_authendpoint(auth_);
    r.set_redirecturl("http://127.0.0.1/cb");
    r.set_seq(seq);
    return r;
  }
  void AddCode(const std::string& code, const std::string& user, const std::string& expiry) {
    State({{"op", Json("add_code")}, {"code", Json(code)}, {"user_id", Json(user)}});
    State({{"op", Json("token")}, {"expire_time", Json(expiry)}});
  }
  proto::TokenNotifyStream WaitWritten(std::size_t n) {
    EXPECT_TRUE(testutil::WaitUntil([&] { return stream_.inner.Writes() >= n; })) << "writes " << n;
    auto all = stream_.inner.Written();
    return all.size() >= n ? all[n - 1] : proto::TokenNotifyStream();
  }
  // The registry refuses a token about to expire and announces the expiry.
  void AnnounceExpiry(const std::string& user) {
    (void)registry_->AddToken("dom", user, api_, auth_, "short", "", "",
                              runtime::Time::Now(*clock_).Add(std::chrono::minutes(1)));
  }
  bool Logged(const std::string& m) {
    auto all = logs_.sink().Messages();
    return std::find(all.begin(), all.end(), m) != all.end();
  }

  static constexpr const char* kUA = "sylvane/0.2.16(linux 12;Unknown)[box;abc]";
  testutil::ScopedLogCapture logs_;
  std::unique_ptr<veskclientfactory::VeskFactoryImpl> vesks_;
  CountingServices services_;
  GatedTokenStream stream_;
  std::unique_ptr<AuthController> ctl_;
  std::thread server_;
};

TEST_F(AuthPeerTest, SignInAnswersTheExpiryWithMillisecondsAndBuildsTheUser) {
  AddCode("code-1", "u1", "2030-01-02T03:04:05Z");
  Open();
  stream_.inner.Feed(SignInRequest("u1", "code-1", 7));
  auto answer = WaitWritten(1);
  EXPECT_EQ(answer.tokenstatus(), "normal") << answer.errmsg();
  EXPECT_EQ(answer.tokenexpiredtime(), "2030-01-02T03:04:05.000Z");
  EXPECT_EQ(answer.seq(), 7);
  EXPECT_EQ(answer.domainid(), "dom");
  EXPECT_EQ(answer.userid(), "u1");
  EXPECT_TRUE(answer.errmsg().empty());
  ASSERT_TRUE(testutil::WaitUntil([&] { return services_.Asked().size() == 1; }));
  EXPECT_EQ(services_.Asked()[0], "dom#u1");
  auto tokens = Requests("/v2/oauth/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].listener, "https");
  EXPECT_EQ(tokens[0].Header("user-agent"), kUA);
  EXPECT_NE(tokens[0].body->find("client_id=client-1"), std::string::npos);
  // Neither the code nor the client secret reaches a log record.
  for (const auto& line : logs_.sink().Lines()) {
    EXPECT_EQ(line.find("code-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST_F(AuthPeerTest, EmptyAuthEndpointExchangesAtTheApiEndpoint) {
  AddCode("code-1", "u1", "2030-01-02T03:04:05Z");
  Open();
  auto req = SignInRequest("u1", "code-1", 1);
  req.set_apiendpoint(auth_);  // the HTTPS listener answers the API too
  req.clear_authendpoint();
  req.set_tokenexpiredtime(12345);  // not read
  stream_.inner.Feed(req);
  EXPECT_EQ(WaitWritten(1).tokenstatus(), "normal");
  EXPECT_EQ(Requests("/v2/oauth/token").size(), 1u);
}

TEST_F(AuthPeerTest, InvalidRequestsAndFailedExchangesAnswerExpired) {
  auto provider = std::make_shared<metric::MeterProvider>(clock_);
  auto reader = std::make_shared<metric::RecordingReader>();
  provider->AddReader(reader);
  auto previous = metric::GetMeterProvider();
  metric::SetMeterProvider(provider);
  struct Restore {
    std::shared_ptr<metric::MeterProvider> p;
    ~Restore() { metric::SetMeterProvider(p); }
  } restore{previous};
  Open();
  struct Case {
    std::string name;
    std::function<void(proto::TokenRequestStream&)> change;
    std::string errmsg;
  };
  const std::vector<Case> cases = {
      {"no redirect", [](auto& r) { r.clear_redirecturl(); }, "Request not valid"},
      {"no domain", [](auto& r) { r.clear_domainid(); }, "Request not valid"},
      {"no user", [](auto& r) { r.clear_userid(); }, "Request not valid"},
      {"no code", [](auto& r) { r.clear_certcode(); }, "Request not valid"},
      {"no endpoint", [](auto& r) { r.clear_apiendpoint(); }, "Request not valid"},
      {"unknown code", [](auto&) {}, ""},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto req = SignInRequest("u1", "never-issued", static_cast<std::int64_t>(100 + n));
    c.change(req);
    stream_.inner.Feed(req);
    auto answer = WaitWritten(++n);
    EXPECT_EQ(answer.tokenstatus(), "expired") << c.name;
    EXPECT_EQ(answer.seq(), static_cast<std::int64_t>(99 + n)) << c.name;
    if (!c.errmsg.empty()) {
      EXPECT_EQ(answer.errmsg(), c.errmsg) << c.name;
    } else {
      EXPECT_FALSE(answer.errmsg().empty()) << c.name;
    }
  }
  EXPECT_EQ(Requests("/v2/oauth/token").size(), 1u);  // only the complete request was exchanged
  EXPECT_TRUE(services_.Asked().empty());
  EXPECT_TRUE(Logged("TokenRequestNotValid"));
  EXPECT_TRUE(Logged("AddTokenByCertCodeErr"));
  EXPECT_EQ(reader->Points("login_metrics_cnt").size(), cases.size());  // valid or not
  EXPECT_EQ(reader->Points("login_failed_cnt").size(), 1u);
}

TEST_F(AuthPeerTest, PushesExpiredAndRoleChangedOnceEachForAUserSignedInTwice) {
  AddCode("code-1", "u1", "2030-01-02T03:04:05Z");
  AddCode("code-2", "u1", "2030-01-02T03:04:05Z");
  Open();
  stream_.inner.Feed(SignInRequest("u1", "code-1", 1));
  stream_.inner.Feed(SignInRequest("u1", "code-2", 2));
  EXPECT_EQ(WaitWritten(2).seq(), 2);
  AnnounceExpiry("u1");
  auto expired = WaitWritten(3);
  EXPECT_EQ(expired.tokenstatus(), "expired");
  EXPECT_EQ(expired.userid(), "u1");
  EXPECT_TRUE(expired.tokenexpiredtime().empty());
  EXPECT_TRUE(expired.errmsg().empty());
  EXPECT_EQ(expired.seq(), runtime::Time::Now(*clock_).UnixNano());

  Script({{"path", Json("/v2/file/get")},
          {"status", Json(403)},
          {"code", Json("Forbidden")},
          {"message", Json("User not authorized to operate on the specified APIs UserRoleChanged")}});
  auto facade = vesks_->GetVESK("dom", "u1");
  EXPECT_FALSE(facade->GetFile(runtime::Context::Background(clock_), "1", "", "root", ""));
  EXPECT_EQ(WaitWritten(4).tokenstatus(), "user_role_changed");
  // Two sign-ins, one subscription: nothing more was pushed.
  AnnounceExpiry("u1");
  WaitWritten(5);
  EXPECT_EQ(stream_.inner.Writes(), 5u);
}

TEST_F(AuthPeerTest, NoticesWhileTheStreamIsBusyWaitAndOnlyAFullQueueDrops) {
  AddCode("code-1", "u1", "2030-01-02T03:04:05Z");
  Open(/*queue=*/2);
  stream_.Hold();  // the transport is busy with the answer
  stream_.inner.Feed(SignInRequest("u1", "code-1", 1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stream_.Entered() == 1; }));
  // Two wait in the queue and at most one in the sender's hand: the
  // fourth cannot be held.
  for (int i = 0; i < 4; ++i) AnnounceExpiry("u1");
  EXPECT_TRUE(Logged("TokenNoticeDropped"));
  stream_.Release();
  EXPECT_EQ(WaitWritten(3).tokenstatus(), "expired");
  EXPECT_EQ(stream_.inner.Written().at(0).tokenstatus(), "normal");
  EXPECT_EQ(stream_.inner.Written().at(1).tokenstatus(), "expired");
}

TEST_F(AuthPeerTest, AfterTheStreamEndsNoNoticeReachesIt) {
  AddCode("code-1", "u1", "2030-01-02T03:04:05Z");
  Open();
  stream_.inner.Feed(SignInRequest("u1", "code-1", 1));
  WaitWritten(1);
  stream_.inner.CloseInput();
  server_.join();
  AnnounceExpiry("u1");
  EXPECT_EQ(stream_.inner.Writes(), 1u);
  EXPECT_TRUE(Logged("TokenEOF"));
}

TEST_F(AuthPeerTest, LogOffAnswersTheIdsAndKeepsTheSignIn) {
  AddCode("code-1", "u1", "2030-01-02T03:04:05Z");
  ASSERT_FALSE(vesks_->AddTokenByCertCode("dom", "u1", api_, auth_, "code-1", "c", "s", kUA, "http://x/cb"));
  AuthOptions o;
  o.vesks = vesks_.get();
  o.services = &services_;
  AuthController ctl(o);
  proto::LogOffRequest req;
  req.set_domainid("dom");
  req.set_userid("u1");
  proto::LogOffResponse resp;
  EXPECT_FALSE(ctl.LogOff(runtime::Context::Background(), req, &resp));
  EXPECT_EQ(resp.domainid(), "dom");
  EXPECT_EQ(resp.userid(), "u1");
  EXPECT_TRUE(resp.errcode().empty());
  EXPECT_TRUE(vesks_->HasClient("dom", "u1"));
}

TEST_F(AuthPeerTest, FacadesAreOnePerUserAndCarryTheUserAgent) {
  auto a = vesks_->GetVESK("dom", "u1");
  EXPECT_EQ(a, vesks_->GetVESK("dom", "u1"));
  EXPECT_NE(a, vesks_->GetVESK("dom", "u2"));
  auto v = SignedIn("user-1");
  auto facade = vesks_->GetVESK("dom", "user-1");
  facade->SetUserAgent(kUA);
  ASSERT_TRUE(facade->GetDrive(runtime::Context::Background(clock_), "1"));
  auto drives = Requests("/v2/drive/get");
  ASSERT_FALSE(drives.empty());
  EXPECT_EQ(drives.back().Header("user-agent"), kUA);
}

TEST_F(AuthPeerTest, LogCredentialsComeThroughTheFacadeSetLast) {
  infratolk::VeskTolkCredentialProvider provider(clock_);
  EXPECT_FALSE(provider.GetCredential());  // no facade yet
  SignedIn("user-1");
  provider.SetVesk(vesks_->GetVESK("dom", "user-1"));
  auto c = provider.GetCredential();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->project, "proj");
  EXPECT_EQ(c->instance, "trace-1");
  EXPECT_EQ(c->logStore, "store");
  EXPECT_EQ(c->endpoint, "127.0.0.1:1");
  const std::map<std::string, std::string> meta = {{"x-tolk-otel-ak-id", "AKID"},
                                                   {"x-tolk-otel-ak-secret", "AKSECRET"},
                                                   {"x-tolk-otel-token", "STS"},
                                                   {"x-tolk-otel-project", "proj"},
                                                   {"x-tolk-otel-instance-id", "trace-1"}};
  EXPECT_EQ(c->requestMeta, meta);
  const auto calls = Requests("/v2/app/get_logging_info");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().Header("authorization"), "Bearer tok-initial");

  Script({{"path", Json("/v2/app/get_logging_info")},
          {"times", Json(1)},
          {"body", Json(R"({"endpoint":"e","expiration":"tomorrow"})")},
          {"ctype", Json("application/json")}});
  EXPECT_FALSE(provider.GetCredential());
  clock_->Advance(std::chrono::hours(3));  // the access token has run out
  EXPECT_FALSE(provider.GetCredential());
}

TEST(UserAgentTest, FormatsTheHostFactsAndFallsBackToUnknownModel) {
  veskclientfactory::UserAgentSources s;
  s.host = [] {
    hardwareutil::host::HostInfo h;
    h.OS = "linux";
    h.PlatformVersion = "12 (bookworm)";
    h.Hostname = "box;1";
    return clienterror::Result<hardwareutil::host::HostInfo>(h);
  };
  s.model = [] { return clienterror::Result<std::string>(std::unexpected(clienterror::Plain("no profile"))); };
  auto ua = veskclientfactory::BuildUserAgent(s);
  ASSERT_TRUE(ua);
  EXPECT_TRUE(ua->starts_with("sylvane/"));
  EXPECT_NE(ua->find("(linux 12 (bookworm);Unknown)[box;1;"), std::string::npos) << *ua;
  s.host = [] {
    return clienterror::Result<hardwareutil::host::HostInfo>(std::unexpected(clienterror::Plain("no host name")));
  };
  EXPECT_FALSE(veskclientfactory::BuildUserAgent(s));
}

}  // namespace
}  // namespace sylvane::usersvctest
