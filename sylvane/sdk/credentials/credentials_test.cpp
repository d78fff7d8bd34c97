// Credential factory, static kinds, token-request helpers, the default chain
// and the refreshing kinds driven through the token send hook and a fake
// clock (real token services are in tests/sdk).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "sylvane/sdk/credentials/credentials.h"
#include "sylvane/sdk/credentials/provider.h"
#include "sylvane/sdk/kettu/errors.h"

namespace sylvane::sdk::credentials {
namespace {

const char kCredInvalid[] =
    "Invalid type option, support: access_key, sts, drav_nolp_role, nolp_role_arn, rsa_key_pair";

// Sets (or unsets) variables for one scope and restores them.
class CredEnv {
 public:
  CredEnv& Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
    return *this;
  }
  ~CredEnv() {
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the chain reads, cleared.
CredEnv& ClearChainEnv(CredEnv& env) {
  for (const char* n : {"CORVANE_CLOUD_ACCESS_KEY_ID", "CORVANE_CLOUD_ACCESS_KEY_Id", "CORVANE_CLOUD_ACCESS_KEY_SECRET",
                        "CORVANE_CLOUD_ROLE_ARN", "CORVANE_CLOUD_OIDC_PROVIDER_ARN", "CORVANE_CLOUD_OIDC_TOKEN_FILE",
                        "CORVANE_CLOUD_ROLE_SESSION_NAME", "CORVANE_CLOUD_CREDENTIALS_FILE",
                        "CORVANE_CLOUD_DRAV_METADATA", "CORVANE_CLOUD_CREDENTIALS_URI"}) {
    env.Set(n, std::nullopt);
  }
  return env;
}

class CredTempDir {
 public:
  CredTempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "credtest-XXXXXX").string();
    EXPECT_NE(mkdtemp(t.data()), nullptr);
    path_ = t;
  }
  ~CredTempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path_ + "/" + name).parent_path());
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
    return path_ + "/" + name;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string CredErrorText(const std::optional<Config>& c) {
  auto r = NewCredential(c);
  return r ? std::string("<built>") : r.error().Text();
}

TEST(CredentialFactory, ChecksInOrderWithExactTexts) {
  struct Case {
    Config config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Config().SetType("Bearer"), kCredInvalid},
      {Config().SetType("BEARER"), kCredInvalid},
      {Config(), kCredInvalid},
      {Config().SetType("credential_uri"), kCredInvalid},
      {Config().SetType("access_key"), "AccessKeyId cannot be empty"},
      {Config().SetType("access_key").SetAccessKeyId("id"), "AccessKeySecret cannot be empty"},
      {Config().SetType("sts").SetAccessKeyId("id").SetAccessKeySecret("s").SetSecurityToken(""),
       "SecurityToken cannot be empty"},
      {Config().SetType("bearer").SetBearerToken(""), "BearerToken cannot be empty"},
      {Config().SetType("nolp_role_arn"), "AccessKeySecret cannot be empty"},
      {Config().SetType("nolp_role_arn").SetAccessKeySecret("s").SetRoleArn("r").SetRoleSessionName("n"),
       "AccessKeyId cannot be empty"},
      {Config().SetType("rsa_key_pair"), "PrivateKeyFile cannot be empty"},
      {Config().SetType("rsa_key_pair").SetPrivateKeyFile("/x"), "PublicKeyId cannot be empty"},
      {Config().SetType("rsa_key_pair").SetPrivateKeyFile("/nonexistent/key").SetPublicKeyId("p"),
       "InvalidPath: Can not open PrivateKeyFile, err is open /nonexistent/key: no such file or directory"},
      {Config().SetType("oidc_role_arn"), "RoleArn cannot be empty"},
      {Config().SetType("oidc_role_arn").SetRoleArn("r"), "OIDCProviderArn cannot be empty"},
      {Config().SetType("drav_nolp_role"), "<built>"},
      {Config().SetType("credentials_uri"), "<built>"},
  };
  for (const auto& c : cases) EXPECT_EQ(CredErrorText(c.config), c.want) << c.config.String();
}

TEST(CredentialFactory, StaticKindsAnswerWhatTheyHold) {
  auto ak = NewCredential(Config().SetType("access_key").SetAccessKeyId("id").SetAccessKeySecret("sec"));
  ASSERT_TRUE(ak);
  EXPECT_EQ((*ak)->GetType(), "access_key");
  EXPECT_EQ(*(*ak)->GetAccessKeyId(), "id");
  EXPECT_EQ(*(*ak)->GetSecurityToken(), "");
  EXPECT_EQ((*ak)->GetBearerToken(), "");
  auto model = (*ak)->GetCredential();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->AccessKeySecret, "sec");
  EXPECT_FALSE(model->SecurityToken);
  EXPECT_EQ(model->String(), "{\n   \"accessKeyId\": \"id\",\n   \"type\": \"access_key\"\n}");

  auto sts =
      NewCredential(Config().SetType("sts").SetAccessKeyId("id").SetAccessKeySecret("sec").SetSecurityToken("tok"));
  ASSERT_TRUE(sts);
  EXPECT_EQ((*sts)->GetType(), "sts");
  EXPECT_EQ(*(*sts)->GetSecurityToken(), "tok");
  EXPECT_EQ((*sts)->GetCredential()->SecurityToken, "tok");

  auto bearer = NewCredential(Config().SetType("bearer").SetBearerToken("bt"));
  ASSERT_TRUE(bearer);
  EXPECT_EQ((*bearer)->GetBearerToken(), "bt");
  EXPECT_EQ(*(*bearer)->GetAccessKeyId(), "");
  EXPECT_EQ((*bearer)->GetCredential()->BearerToken, "bt");
  EXPECT_FALSE((*bearer)->GetCredential()->AccessKeyId);

  auto url = NewCredential(Config().SetType("credentials_uri"));
  ASSERT_TRUE(url);
  EXPECT_EQ((*url)->GetType(), "credential_uri");
}

TEST(CredentialFactory, ConfigTextWritesEveryKeyButNoSecret) {
  Config c;
  c.SetType("sts").SetAccessKeyId("id").SetAccessKeySecret("SECRET1").SetSecurityToken("SECRET2");
  c.SetBearerToken("SECRET3").SetRoleSessionExpiration(900);
  const std::string text = c.String();
  for (const char* secret : {"SECRET1", "SECRET2", "SECRET3"}) EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_NE(text.find("\"role_session_expiratioon\": 900"), std::string::npos) << text;
  EXPECT_NE(text.find("\"inAdvanceScale\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"external_id\": null"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("{\n   \"type\": \"sts\",\n   \"access_key_id\": \"id\","));
}

TEST(CredentialFactory, UrlFromEnvironmentWhenEmpty) {
  CredEnv env;
  env.Set("CORVANE_CLOUD_CREDENTIALS_URI", "http://127.0.0.1:9/c");
  EXPECT_EQ(Config().SetURLCredential("").Url, "http://127.0.0.1:9/c");
  EXPECT_EQ(Config().SetURLCredential("http://x").Url, "http://x");
}

TEST(CredentialFactory, KeyFileLosesItsMarkerLines) {
  CredTempDir dir;
  const std::string path =
      dir.Write("key.pem", "-----BEGIN PRIVATE KEY-----\r\nAAAA\nBBBB\n\nCC\n-----END PRIVATE KEY-----\n");
  auto cred = NewCredential(Config().SetType("rsa_key_pair").SetPrivateKeyFile(path).SetPublicKeyId("p"));
  ASSERT_TRUE(cred) << cred.error().Text();
  // The key text reaches the signer; a key that is not a valid key fails the
  // fetch with a KeyPair error instead of ending the process.
  SetTokenSendHook([](const kettu::HttpRequest&, const Runtime&) -> clienterror::Result<kettu::Response> {
    ADD_FAILURE() << "sent with a broken key";
    return std::unexpected(clienterror::Plain("x"));
  });
  auto id = (*cred)->GetAccessKeyId();
  SetTokenSendHook(nullptr);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Text().starts_with("refresh KeyPair err: ")) << id.error().Text();
}

TEST(CredentialUtils, NonceStampAndSigningTexts) {
  const std::regex uuid("^[0-9a-f]{12}2[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string u = GetUUID();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(GetURLFormedMap({{"b", "x y"}, {"a", "1"}}), "a=1&b=x+y");
  EXPECT_EQ(GetURLFormedMap({}), "");
  CommonRequest r;
  r.Scheme = "HTTPS";
  r.Method = "GET";
  r.Domain = "sts.test";
  EXPECT_EQ(r.BuildURL(), "https://sts.test/?");
  r.QueryParams = {{"a", "~*"}, {"b", "x y"}};
  EXPECT_EQ(r.BuildStringToSign(), "GET&%2F&a%3D~%252A%26b%3Dx%2520y");
  r.BodyParams = {{"b", "z"}};
  EXPECT_EQ(r.BuildStringToSign(), "GET&%2F&a%3D~%252A%26b%3Dz");
  runtime::FakeClock clock(runtime::SysTime(std::chrono::seconds(1709622489)));
  EXPECT_EQ(GetTimeInFormatISO8601(clock), "2024-03-05T07:08:09Z");
  EXPECT_FALSE(Sha256WithRsa("x", "not base64!"));
}

// ---- default chain ----------------------------------------------------------

TEST(CredentialChain, EnvironmentAndOidcProviders) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string want;  // "type:id" or the error text
  };
  const std::vector<Case> cases = {
      {"second id name",
       {{"CORVANE_CLOUD_ACCESS_KEY_Id", "id2"}, {"CORVANE_CLOUD_ACCESS_KEY_SECRET", "s"}},
       "access_key:id2"},
      {"empty id, secret set: passes",
       {{"CORVANE_CLOUD_ACCESS_KEY_ID", ""}, {"CORVANE_CLOUD_ACCESS_KEY_SECRET", "s"}, {"HOME", ""}},
       "The default credential file path is invalid"},
      {"both ids empty",
       {{"CORVANE_CLOUD_ACCESS_KEY_ID", ""},
        {"CORVANE_CLOUD_ACCESS_KEY_Id", ""},
        {"CORVANE_CLOUD_ACCESS_KEY_SECRET", "s"}},
       "CORVANE_CLOUD_ACCESS_KEY_ID or CORVANE_CLOUD_ACCESS_KEY_Id cannot be empty"},
      {"empty secret",
       {{"CORVANE_CLOUD_ACCESS_KEY_ID", "i"}, {"CORVANE_CLOUD_ACCESS_KEY_SECRET", ""}},
       "CORVANE_CLOUD_ACCESS_KEY_SECRET cannot be empty"},
      {"id without secret passes",
       {{"CORVANE_CLOUD_ACCESS_KEY_ID", "i"}, {"CORVANE_CLOUD_DRAV_METADATA", "r"}},
       "drav_nolp_role:"},
      {"oidc",
       {{"CORVANE_CLOUD_ROLE_ARN", "ra"},
        {"CORVANE_CLOUD_OIDC_PROVIDER_ARN", "pa"},
        {"CORVANE_CLOUD_OIDC_TOKEN_FILE", "/t"}},
       "oidc_role_arn:"},
      {"nothing", {{"HOME", "/nonexistent-home"}}, "No credential found"},
      {"empty credentials file name",
       {{"CORVANE_CLOUD_CREDENTIALS_FILE", ""}},
       "CORVANE_CLOUD_CREDENTIALS_FILE cannot be empty"},
      {"missing named file",
       {{"CORVANE_CLOUD_CREDENTIALS_FILE", "/nonexistent/creds"}},
       "ERROR: Can not open file open /nonexistent/creds: no such file or directory"},
  };
  for (const auto& c : cases) {
    CredEnv env;
    ClearChainEnv(env).Set("HOME", "/nonexistent-home");
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto r = DefaultChain().Resolve();
    const std::string got = r ? r->Type.value_or("") + ":" + r->AccessKeyId.value_or("") : r.error().Text();
    EXPECT_EQ(got, c.want) << c.what;
  }
  CredEnv env;
  ClearChainEnv(env)
      .Set("CORVANE_CLOUD_ROLE_ARN", "ra")
      .Set("CORVANE_CLOUD_OIDC_PROVIDER_ARN", "pa")
      .Set("CORVANE_CLOUD_OIDC_TOKEN_FILE", "/t");
  auto oidc = DefaultChain().Resolve();
  ASSERT_TRUE(oidc);
  EXPECT_EQ(oidc->RoleSessionName, "defaultSessionName");
  env.Set("CORVANE_CLOUD_ROLE_SESSION_NAME", "mine").Set("CORVANE_CLOUD_ROLE_ARN", "");
  EXPECT_EQ(DefaultChain().Resolve()->RoleSessionName, "mine");
  EXPECT_EQ(CredErrorText(std::nullopt), "RoleArn cannot be empty");  // the factory checks what the chain found
}

TEST(CredentialChain, ProfileFile) {
  struct Case {
    const char* what;
    std::string profile;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"access key", "[default]\ntype = access_key\naccess_key_id = id\naccess_key_secret = s\n", "access_key:id"},
      {"other section first", "[other]\ntype = bearer\n[default]\ntype = bearer\nbearer_token = t\n", "bearer:"},
      {"sts missing token", "[default]\ntype = sts\naccess_key_id = id\naccess_key_secret = s\n",
       "Missing required security_token option in profile for sts"},
      {"empty key", "[default]\ntype = access_key\naccess_key_id =\naccess_key_secret = s\n",
       "access_key_id cannot be empty"},
      {"oidc not allowed", "[default]\ntype = oidc_role_arn\n", kCredInvalid},
      {"no type", "[default]\nx = 1\n", "Missing required type option key 'type' not exists in section 'default'"},
      {"no section", "[other]\ntype = bearer\n", "ERROR: Can not load section section 'default' does not exist"},
      {"role arn bad ints",
       "[default]\ntype = nolp_role_arn\naccess_key_id = i\naccess_key_secret = s\nrole_arn = r\n"
       "role_session_name = n\nconnect_timeout = x\ntimeout = y\n",
       "Please set connect_timeout with an int value"},
      {"role arn bad expiration",
       "[default]\ntype = nolp_role_arn\naccess_key_id = i\naccess_key_secret = s\nrole_arn = r\n"
       "role_session_name = n\nrole_session_expiration = soon\n",
       "role_session_expiration must be an int"},
      {"key pair",
       "[default]\ntype = rsa_key_pair\npublic_key_id = p\nprivate_key_file = /k\nsession_expiration = 900\n",
       "rsa_key_pair:"},
      {"key pair missing file", "[default]\ntype = rsa_key_pair\npublic_key_id = p\n",
       "Missing required private_key_file option in profile for rsa_key_pair"},
  };
  for (const auto& c : cases) {
    CredTempDir dir;
    CredEnv env;
    ClearChainEnv(env).Set("HOME", dir.path());
    dir.Write(".corvanecloud/credentials", c.profile);
    auto r = DefaultChain().Resolve();
    const std::string got = r ? r->Type.value_or("") + ":" + r->AccessKeyId.value_or("") : r.error().Text();
    EXPECT_EQ(got, c.want) << c.what;
  }
  CredTempDir dir;
  CredEnv env;
  ClearChainEnv(env).Set("CORVANE_CLOUD_CREDENTIALS_FILE",
                         dir.Write("named.ini",
                                   "[default]\ntype = drav_nolp_role\nrole_name = rn\nproxy = http://p:1\n"
                                   "connect_timeout = 3\ntimeout = 7\nhost = h\n"));
  auto r = DefaultChain().Resolve();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->RoleName, "rn");
  EXPECT_EQ(r->Proxy, "http://p:1");
  EXPECT_EQ(r->ConnectTimeout, 3);
  EXPECT_EQ(r->Timeout, 7);
  EXPECT_EQ(r->Host, "h");
  auto built = NewCredential(std::nullopt);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->GetType(), "drav_nolp_role");
}

// ---- refreshing kinds through the send hook --------------------------------

struct CredSent {
  kettu::HttpRequest request;
  Runtime runtime;
};

// Answers token requests from a script and records them.
class CredScript {
 public:
  CredScript() {
    SetTokenSendHook([this](const kettu::HttpRequest& r, const Runtime& rt) -> clienterror::Result<kettu::Response> {
      sent.push_back({r, rt});
      if (replies.empty())
        return std::unexpected(kettu::MakeTransportError(kettu::TransportFailure::kNoResponse, "down"));
      auto [status, body] = replies.front();
      if (replies.size() > 1) replies.erase(replies.begin());
      if (status < 0) return std::unexpected(kettu::MakeTransportError(kettu::TransportFailure::kTimeout, body));
      kettu::Response resp;
      resp.StatusCode = status;
      resp.StatusMessage = std::to_string(status) + (status == 200 ? " OK" : " Error");
      resp.Body = kettu::StreamOf(body);
      return resp;
    });
  }
  ~CredScript() { SetTokenSendHook(nullptr); }
  std::vector<std::pair<int, std::string>> replies;
  std::vector<CredSent> sent;
};

std::string CredIso(runtime::SysTime t) {
  const std::time_t s =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string CredReply(const std::string& id, runtime::SysTime expires) {
  return R"({"Code":"Success","AccessKeyId":")" + id +
         R"(","AccessKeySecret":"sec","SecurityToken":"tok","Expiration":")" + CredIso(expires) + R"("})";
}

TEST(CredentialRefresh, FetchesAgainAfterNinetyFivePercentOfTheValidity) {
  CredScript script;
  auto clock = std::make_shared<runtime::FakeClock>();
  script.replies = {{200, CredReply("id1", clock->Now() + std::chrono::seconds(3600))}};
  URLCredential cred("http://127.0.0.1:9/creds");
  cred.SetClock(clock);
  EXPECT_EQ(*cred.GetAccessKeyId(), "id1");
  EXPECT_EQ(*cred.GetSecurityToken(), "tok");
  EXPECT_EQ(script.sent.size(), 1u);
  clock->Advance(std::chrono::seconds(3419));
  EXPECT_EQ(*cred.GetAccessKeySecret(), "sec");
  EXPECT_EQ(script.sent.size(), 1u);
  script.replies = {{200, CredReply("id2", clock->Now() + std::chrono::seconds(3601))}};
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(*cred.GetAccessKeyId(), "id2");
  EXPECT_EQ(script.sent.size(), 2u);
  EXPECT_EQ(script.sent[0].request.method, "GET");
  EXPECT_EQ(script.sent[0].request.url, "http://127.0.0.1:9/creds");
}

TEST(CredentialRefresh, InstanceRoleServesTheUnexpiredCredentialWhileARefreshFails) {
  CredScript script;
  auto clock = std::make_shared<runtime::FakeClock>();
  SetSecurityCredURL("http://127.0.0.1:9/latest/meta-data/nolp/security-credentials/");
  script.replies = {{200, "role-a"}, {200, CredReply("id1", clock->Now() + std::chrono::seconds(100))}};
  DravNOLPRoleCredential cred("", Runtime{}, 0.5);
  cred.SetClock(clock);
  EXPECT_EQ(*cred.GetAccessKeyId(), "id1");
  ASSERT_EQ(script.sent.size(), 2u);
  EXPECT_EQ(script.sent[0].request.url, "http://127.0.0.1:9/latest/meta-data/nolp/security-credentials/");
  EXPECT_EQ(script.sent[0].runtime.ReadTimeout, 1);
  EXPECT_EQ(script.sent[1].request.url, "http://127.0.0.1:9/latest/meta-data/nolp/security-credentials/role-a");
  clock->Advance(std::chrono::seconds(50));  // due at half the validity
  script.replies = {{500, "busy"}};
  EXPECT_EQ(*cred.GetAccessKeyId(), "id1");  // old value, no error
  auto model = cred.GetCredential();
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().Text(), "refresh Drav sts token err: httpStatus: 500, message = busy");
  EXPECT_EQ(script.sent.size(), 3u);         // within the back-off: the failure is served, not asked again
  clock->Advance(std::chrono::seconds(50));  // expired
  auto gone = cred.GetAccessKeyId();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "refresh Drav sts token err: httpStatus: 500, message = busy");
  EXPECT_EQ(script.sent.size(), 4u);  // the role name is asked only once
}

TEST(CredentialRefresh, ReplyErrorTexts) {
  struct Case {
    const char* kind;
    std::string reply;
    int status;
    std::string want;
  };
  const std::string exp = "2030-01-01T00:00:00Z";
  const std::vector<Case> cases = {
      {"drav", R"({"Code":"success","AccessKeyId":"a","AccessKeySecret":"b","SecurityToken":"c","Expiration":"x"})",
       200, "refresh Drav sts token err: Code is not Success"},
      {"drav",
       R"({"Code":"Success","AccessKeyId":"a","AccessKeySecret":"b","SecurityToken":"","Expiration":")" + exp + "\"}",
       200, "refresh Drav sts token err: AccessKeyId: a, AccessKeySecret: ******, SecurityToken: , Expiration: " + exp},
      {"drav", "null", 200, "refresh Drav sts token err: Code is not Success"},
      {"drav", "<html>", 200, "refresh Drav sts token err: Json Unmarshal fail: "},
      {"drav", "gone", 404, "refresh Drav sts token err: httpStatus: 404, message = gone"},
      {"url", "null", 200,
       "refresh Drav sts token err: AccessKeyId: , AccessKeySecret: , SecurityToken: , Expiration: "},
      {"url", R"({"AccessKeyId":1})", 200, "refresh Drav sts token err: Json Unmarshal fail: "},
      {"arn", "null", 200, "refresh RoleArn sts token err: Credentials is empty"},
      {"arn", "{}", 200, "refresh RoleArn sts token err: Credentials is empty"},
      {"arn", "[", 200, "refresh RoleArn sts token err: Json.Unmarshal fail: "},
      {"arn", R"({"Credentials":{"AccessKeyId":"a","AccessKeySecret":"","SecurityToken":"t","Expiration":"e"}})", 200,
       "refresh RoleArn sts token err: AccessKeyId: a, AccessKeySecret: , SecurityToken: ******, Expiration: e"},
      {"oidc", "{}", 200, "refresh RoleArn sts token err: Credentials is empty"},
      {"arn", "denied", 403, "refresh RoleArn sts token err: httpStatus: 403, message = denied"},
  };
  for (const auto& c : cases) {
    CredScript script;
    script.replies = {{c.status, c.reply}};
    std::shared_ptr<Credential> cred;
    if (std::string(c.kind) == "drav") {
      cred = std::make_shared<DravNOLPRoleCredential>("r", Runtime{}, 0);
    } else if (std::string(c.kind) == "url") {
      cred = std::make_shared<URLCredential>("http://127.0.0.1:9/c");
    } else if (std::string(c.kind) == "arn") {
      cred = std::make_shared<NOLPRoleArnCredential>(RoleArnSettings{"id", "s", "ra", "n", 0, "", ""}, Runtime{});
    } else {
      cred = std::make_shared<OIDCCredential>(OIDCSettings{"", "", "ra", "pa", "/nonexistent", "", "n", 0}, Runtime{});
    }
    auto got = cred->GetAccessKeyId();
    ASSERT_FALSE(got) << c.reply;
    EXPECT_TRUE(got.error().Text().starts_with(c.want))
        << c.kind << " " << c.reply << "\n  got: " << got.error().Text();
  }
}

TEST(CredentialRefresh, TransportFailureAndUnparsableExpiration) {
  CredScript script;
  script.replies = {{-1, "GET \"http://h/c\": timed out"}};
  auto clock = std::make_shared<runtime::FakeClock>();
  URLCredential cred("http://h/c");
  cred.SetClock(clock);
  auto r = cred.GetAccessKeyId();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refresh Drav sts token err: GET \"http://h/c\": timed out");
  script.replies = {
      {200, R"({"AccessKeyId":"a","AccessKeySecret":"b","SecurityToken":"c","Expiration":"2030-01-01 00:00:00"})"}};
  clock->Advance(std::chrono::seconds(1));  // the first back-off
  ASSERT_FALSE(cred.GetAccessKeyId());
  clock->Advance(std::chrono::seconds(2));  // the second, twice as long
  ASSERT_FALSE(cred.GetAccessKeyId());      // due at once: asks again
  EXPECT_EQ(script.sent.size(), 3u);
}

TEST(CredentialRefresh, SessionDurationRangeAndRequestShape) {
  for (std::int64_t d : {899, 3601}) {
    CredScript script;
    NOLPRoleArnCredential cred(RoleArnSettings{"id", "s", "ra", "n", d, "", ""}, Runtime{});
    auto r = cred.GetAccessKeyId();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "[InvalidParam]:Assume Role session duration should be in the range of 15min - 1Hr");
    EXPECT_TRUE(script.sent.empty());
  }
  for (std::int64_t d : {0, 900, 3600}) {
    CredScript script;
    NOLPRoleArnCredential cred(RoleArnSettings{"id", "s", "ra", "n", d, "pol", ""},
                               Runtime{0, 0, "", "", "sts.local:1"});
    (void)cred.GetAccessKeyId();
    ASSERT_EQ(script.sent.size(), 1u);
    const std::string& url = script.sent[0].request.url;
    EXPECT_TRUE(url.starts_with("https://sts.local:1/?AccessKeyId=id&Action=AssumeRole&DurationSeconds=")) << url;
    EXPECT_NE(url.find("DurationSeconds=" + std::to_string(d == 0 ? 3600 : d) + "&"), std::string::npos) << url;
    EXPECT_NE(url.find("&Policy=pol&"), std::string::npos) << url;
    EXPECT_EQ(url.find("ExternalId"), std::string::npos) << url;
    EXPECT_NE(url.find("&Signature="), std::string::npos) << url;
  }
  {
    CredScript script;
    RsaKeyPairCredential cred("key", "pk", 899, Runtime{});
    auto r = cred.GetAccessKeyId();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "[InvalidParam]:Key Pair session duration should be in the range of 15min - 1Hr");
    EXPECT_EQ(*cred.GetSecurityToken(), "");  // never fetches
  }
  {
    CredTempDir dir;
    const std::string token = dir.Write("oidc.token", "tok-en\n");
    CredScript script;
    OIDCCredential cred(OIDCSettings{"ak", "sk", "ra", "pa", token, "", "", 0}, Runtime{0, 0, "", "", "sts.local:1"});
    (void)cred.GetAccessKeyId();
    ASSERT_EQ(script.sent.size(), 1u);
    const auto& req = script.sent[0].request;
    EXPECT_EQ(req.method, "POST");
    EXPECT_NE(req.url.find("Action=AssumeRoleWithOIDC"), std::string::npos);
    EXPECT_NE(req.url.find("RoleSessionName=&"), std::string::npos) << req.url;
    EXPECT_EQ(req.url.find("DurationSeconds"), std::string::npos);
    EXPECT_EQ(req.url.find("Signature="), std::string::npos);
    EXPECT_EQ(req.url.find("ak"), std::string::npos);
    EXPECT_EQ(*kettu::ReadAll(*req.body), "OIDCProviderArn=pa&OIDCToken=tok-en%0A&RoleArn=ra");
    bool form = false;
    for (const auto& [k, v] : req.headers) form |= (k == "content-type" && v == "application/x-www-form-urlencoded");
    EXPECT_TRUE(form);
  }
}

TEST(CredentialFiles, FifosAndHugeFilesAreRefusedWithoutBlocking) {
  CredTempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CredErrorText(Config().SetType("rsa_key_pair").SetPrivateKeyFile(fifo).SetPublicKeyId("p")),
            "InvalidPath: Can not open PrivateKeyFile, err is open " + fifo + ": not a regular file");
  EXPECT_EQ(OIDCCredential::GetOIDCToken(fifo), std::nullopt);
  CredEnv env;
  ClearChainEnv(env).Set("CORVANE_CLOUD_CREDENTIALS_FILE", fifo);
  auto r = DefaultChain().Resolve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ERROR: Can not open file open " + fifo + ": not a regular file");
  const std::string big = dir.Write("big", std::string(2 << 20, 'a'));
  EXPECT_EQ(OIDCCredential::GetOIDCToken(big), std::nullopt);
  env.Set("CORVANE_CLOUD_CREDENTIALS_FILE", big);
  auto r2 = DefaultChain().Resolve();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "ERROR: Can not open file read " + big + ": file too large");
}

TEST(CredentialRefresh, HugeTimeOutsAreTakenWithoutOverflow) {
  CredScript script;
  script.replies = {{500, "x"}};
  auto cfg = Config().SetType("drav_nolp_role").SetRoleName("r").SetTimeout(INT64_MAX).SetConnectTimeout(INT64_MAX);
  auto drav = NewCredential(cfg);
  ASSERT_TRUE(drav);
  EXPECT_FALSE((*drav)->GetAccessKeyId());
  ASSERT_EQ(script.sent.size(), 1u);
  EXPECT_EQ(script.sent[0].runtime.ReadTimeout, INT64_MAX);
}

TEST(CredentialRefresh, OidcTokenFallsBackToTheEnvironment) {
  CredTempDir dir;
  CredEnv env;
  env.Set("CORVANE_CLOUD_OIDC_TOKEN_FILE", dir.Write("env.token", "from-env"));
  EXPECT_EQ(OIDCCredential::GetOIDCToken(dir.path() + "/missing"), "from-env");
  EXPECT_EQ(OIDCCredential::GetOIDCToken(dir.Write("own.token", "own")), "own");
  env.Set("CORVANE_CLOUD_OIDC_TOKEN_FILE", "");
  EXPECT_EQ(OIDCCredential::GetOIDCToken(dir.path() + "/missing"), std::nullopt);
}

}  // namespace
}  // namespace sylvane::sdk::credentials
