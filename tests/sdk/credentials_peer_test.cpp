// Refreshing credential kinds against local token services: an instance
// metadata stub over HTTP, a security token service stub over HTTPS (its own
// CA) that checks signatures independently, and a credentials URI.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/credentials/credentials.h"
#include "tests/support/peer_process.h"

namespace sylvane::sdk {
namespace {

using credentials::Runtime;
using nlohmann::json;
using peertest::PeerProcess;
using peertest::TempDir;

std::string PeerIsoIn(int seconds) {
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string PeerCreds(const std::string& id) {
  return json({{"AccessKeyId", id},
               {"AccessKeySecret", "tmp-secret"},
               {"SecurityToken", "tmp-token"},
               {"Expiration", PeerIsoIn(3600)}})
      .dump();
}

class TokenServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_dir_ = new TempDir();
    ASSERT_EQ(std::system((peertest::PeerDir() + "/make_tls.sh " + tls_dir_->path()).c_str()), 0);
    credentials::SetTokenServiceRoots(tls_dir_->Read("ca.pem"));
  }
  static void TearDownTestSuite() {
    credentials::SetTokenServiceRoots("");
    delete tls_dir_;
  }
  void SetUp() override {
    Replies(json::object());
    http_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"python3", peertest::PeerDir() + "/token_stub.py", dir_.path()}, true);
    https_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"python3", peertest::PeerDir() + "/token_stub.py", dir_.path(), "--tls",
                                 tls_dir_->File("server.pem"), tls_dir_->File("server.key")},
        true);
    credentials::SetSecurityCredURL("http://127.0.0.1:" + std::to_string(http_->port()) +
                                    "/latest/meta-data/nolp/security-credentials/");
  }
  void TearDown() override { credentials::SetTokenRequestBounds(10000, 30000); }

  void Replies(const json& r) { dir_.Write("replies.json", r.dump()); }
  std::vector<json> Requests() {
    std::vector<json> out;
    std::istringstream in(dir_.Read("requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  static std::optional<std::string> Header(const json& req, const std::string& name) {
    for (const auto& h : req["headers"]) {
      if (h[0] == name) return h[1].get<std::string>();
    }
    return std::nullopt;
  }
  std::string StsHost() const { return "127.0.0.1:" + std::to_string(https_->port()); }

  TempDir dir_;
  std::unique_ptr<PeerProcess> http_;
  std::unique_ptr<PeerProcess> https_;
  static TempDir* tls_dir_;
};
TempDir* TokenServiceTest::tls_dir_ = nullptr;

TEST_F(TokenServiceTest, InstanceRoleAsksTheRoleNameOnceThenItsCredential) {
  json creds = json::parse(PeerCreds("drav-id"));
  creds["Code"] = "Success";
  Replies({{"/latest/meta-data/nolp/security-credentials/", {{"status", 200}, {"body", "role-x"}}},
           {"/latest/meta-data/nolp/security-credentials/role-x", {{"status", 200}, {"body", creds.dump()}}}});
  auto cred = credentials::NewCredential(credentials::Config().SetType("drav_nolp_role"));
  ASSERT_TRUE(cred);
  auto model = (*cred)->GetCredential();
  ASSERT_TRUE(model) << model.error().Text();
  EXPECT_EQ(model->AccessKeyId, "drav-id");
  EXPECT_EQ(model->SecurityToken, "tmp-token");
  EXPECT_EQ(model->Type, "drav_nolp_role");
  EXPECT_EQ(*(*cred)->GetAccessKeySecret(), "tmp-secret");  // no new fetch within the validity
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/latest/meta-data/nolp/security-credentials/");
  EXPECT_EQ(reqs[1]["path"], "/latest/meta-data/nolp/security-credentials/role-x");
}

TEST_F(TokenServiceTest, AssumeRoleIsSignedAndSentOverVerifiedTls) {
  const json reply = {{"Credentials", json::parse(PeerCreds("arn-id"))}};
  Replies({{"*", {{"status", 200}, {"body", reply.dump()}, {"verify", "hmac"}, {"secret", "long-secret"}}}});
  auto cfg = credentials::Config().SetType("nolp_role_arn").SetAccessKeyId("long-id").SetAccessKeySecret("long-secret");
  cfg.SetRoleArn("acs:ram::1:role/r").SetRoleSessionName("sess").SetPolicy("{\"a\": 1}").SetSTSEndpoint(StsHost());
  auto cred = credentials::NewCredential(cfg);
  ASSERT_TRUE(cred);
  auto id = (*cred)->GetAccessKeyId();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "arn-id");
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["query"]["Action"], "AssumeRole");
  EXPECT_EQ(reqs[0]["query"]["DurationSeconds"], "3600");
  EXPECT_EQ(reqs[0]["query"]["Policy"], "{\"a\": 1}");
  EXPECT_EQ(Header(reqs[0], "Accept-Encoding"), "identity");
  EXPECT_EQ(Header(reqs[0], "Host"), StsHost());

  // A wrong secret is refused by the service's own check.
  auto bad = cfg;
  bad.SetAccessKeySecret("other");
  auto refused = (*credentials::NewCredential(bad))->GetAccessKeyId();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "refresh RoleArn sts token err: httpStatus: 400, message = SignatureDoesNotMatch");
}

// A role whose settings name no token service asks the default host, which
// is a setting of its own.
TEST_F(TokenServiceTest, RoleWithoutEndpointAsksTheDefaultTokenService) {
  const json reply = {{"Credentials", json::parse(PeerCreds("default-host-id"))}};
  Replies({{"*", {{"status", 200}, {"body", reply.dump()}}}});
  credentials::SetDefaultSTSEndpoint(StsHost());
  auto cfg = credentials::Config().SetType("nolp_role_arn").SetAccessKeyId("long-id").SetAccessKeySecret("s");
  cfg.SetRoleArn("acs:ram::1:role/r").SetRoleSessionName("sess");
  auto cred = credentials::NewCredential(cfg);
  ASSERT_TRUE(cred);
  auto id = (*cred)->GetAccessKeyId();
  credentials::SetDefaultSTSEndpoint("sts.corvanecloud.test");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "default-host-id");
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"]["Action"], "AssumeRole");
  EXPECT_EQ(Header(reqs[0], "Host"), StsHost());
}

TEST_F(TokenServiceTest, UntrustedServiceCertificateFails) {
  credentials::SetTokenServiceRoots(tls_dir_->Read("other_ca.pem"));
  Replies({{"*", {{"status", 200}, {"body", "{}"}}}});
  auto cfg = credentials::Config().SetType("nolp_role_arn").SetAccessKeyId("i").SetAccessKeySecret("s");
  cfg.SetRoleArn("r").SetRoleSessionName("n").SetSTSEndpoint(StsHost());
  auto r = (*credentials::NewCredential(cfg))->GetAccessKeyId();
  credentials::SetTokenServiceRoots(tls_dir_->Read("ca.pem"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("refresh RoleArn sts token err: ")) << r.error().Text();
  EXPECT_TRUE(Requests().empty());
}

TEST_F(TokenServiceTest, KeyPairSignatureVerifiesWithThePublicKey) {
  const std::string key = dir_.File("kp.pem");
  const std::string pub = dir_.File("kp.pub");
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                         " >/dev/null 2>&1 && openssl pkey -in " + key + " -pubout -out " + pub + " 2>/dev/null")
                            .c_str()),
            0);
  const json reply = {
      {"SessionAccessKey",
       {{"SessionAccessKeyId", "kp-id"}, {"SessionAccessKeySecret", "kp-secret"}, {"Expiration", PeerIsoIn(3600)}}}};
  Replies({{"*", {{"status", 200}, {"body", reply.dump()}, {"verify", "rsa"}, {"pubkey", pub}}}});
  auto cfg = credentials::Config().SetType("rsa_key_pair").SetPrivateKeyFile(key).SetPublicKeyId("pub-1");
  cfg.SetSTSEndpoint(StsHost()).SetSessionExpiration(1200);
  auto cred = credentials::NewCredential(cfg);
  ASSERT_TRUE(cred) << cred.error().Text();
  auto model = (*cred)->GetCredential();
  ASSERT_TRUE(model) << model.error().Text();
  EXPECT_EQ(model->AccessKeyId, "kp-id");
  EXPECT_EQ(model->SecurityToken, "");
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"]["SignatureType"], "PRIVATEKEY");
  EXPECT_EQ(reqs[0]["query"]["DurationSeconds"], "1200");
  EXPECT_EQ(reqs[0]["query"]["AccessKeyId"], "pub-1");
}

TEST_F(TokenServiceTest, OidcPostsTheTokenFileAsAForm) {
  const json reply = {{"Credentials", json::parse(PeerCreds("oidc-id"))}};
  Replies({{"*", {{"status", 200}, {"body", reply.dump()}}}});
  dir_.Write("token", "eyJ.token\n");
  auto cfg = credentials::Config().SetType("oidc_role_arn").SetRoleArn("ra").SetOIDCProviderArn("pa");
  cfg.SetOIDCTokenFilePath(dir_.File("token")).SetRoleSessionExpiration(7200).SetSTSEndpoint(StsHost());
  auto cred = credentials::NewCredential(cfg);
  ASSERT_TRUE(cred);
  auto id = (*cred)->GetAccessKeyId();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "oidc-id");
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["query"]["DurationSeconds"], "7200");
  EXPECT_EQ(reqs[0]["body"], "OIDCProviderArn=pa&OIDCToken=eyJ.token%0A&RoleArn=ra");
  EXPECT_EQ(Header(reqs[0], "content-type"), "application/x-www-form-urlencoded");
}

TEST_F(TokenServiceTest, TokenRequestsAreBoundedInTimeAndTraceNoBody) {
  // The answer would come after ten minutes; the bounds end the request
  // long before the hang guard below.
  Replies({{"*", {{"status", 200}, {"body", PeerCreds("slow")}, {"delay_ms", 600000}}}});
  credentials::SetTokenRequestBounds(1000, 300);
  auto cred =
      credentials::NewCredential(credentials::Config()
                                     .SetType("credentials_uri")
                                     .SetURLCredential("http://127.0.0.1:" + std::to_string(http_->port()) + "/creds"));
  ASSERT_TRUE(cred);
  auto clock = std::make_shared<runtime::FakeClock>();
  std::dynamic_pointer_cast<credentials::RefreshingCredential>(*cred)->SetClock(clock);
  const auto start = std::chrono::steady_clock::now();
  auto r = (*cred)->GetAccessKeyId();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(r.error().Text().starts_with("refresh Drav sts token err: ")) << r.error().Text();

  credentials::SetTokenRequestBounds(10000, 30000);
  clock->Advance(std::chrono::seconds(1));  // past the back-off of the failed fetch
  Replies({{"*", {{"status", 200}, {"body", PeerCreds("url-id")}}}});
  std::mutex mu;
  std::vector<std::string> lines;
  kettu::debug::SetPrintHook([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  credentials::SetCredentialDebugLog(kettu::debug::Tracer(true));
  auto ok = (*cred)->GetAccessKeyId();
  credentials::SetCredentialDebugLog(std::nullopt);
  kettu::debug::SetPrintHook(nullptr);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "url-id");
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("> GET /creds HTTP/1.1\n> Host: 127.0.0.1:"), std::string::npos) << all;
  EXPECT_NE(all.find("< HTTP/1.1 200 OK\n"), std::string::npos) << all;
  EXPECT_NE(all.find("< X-Reply-Secret: ******\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("tmp-secret"), std::string::npos) << all;  // the body is never traced
  EXPECT_TRUE(all.ends_with("<\n")) << all;
}

}  // namespace
}  // namespace sylvane::sdk
