#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "sylvane/sdk/credentials/credentials.h"
#include "sylvane/sdk/credentials/file_read.h"
#include "sylvane/sdk/kettu/debug.h"
#include "sylvane/sdk/kettu/http_client.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/logger.h"

namespace sylvane::sdk::credentials {
namespace {

struct RefreshPackageSettings {
  std::mutex mu;
  std::string security_cred_url = "http://169.254.169.254/latest/meta-data/nolp/security-credentials/";
  std::string default_sts_endpoint = "sts.corvanecloud.test";
  std::string roots;
  // Token requests never wait without bound.
  std::int64_t bound_connect_ms = 10000;
  std::int64_t bound_total_ms = 30000;
  TokenSendHook hook;
  std::optional<kettu::debug::Tracer> trace_override;
};

constexpr runtime::Duration kRefreshBackoffFirst = std::chrono::seconds(1);
constexpr runtime::Duration kRefreshBackoffMax = std::chrono::seconds(60);

RefreshPackageSettings& RefreshSettings() {
  static RefreshPackageSettings* s = new RefreshPackageSettings();
  return *s;
}

kettu::debug::Tracer RefreshDebugLog() {
  static const kettu::debug::Tracer tracer = kettu::debug::Init("credential");
  std::lock_guard lock(RefreshSettings().mu);
  return RefreshSettings().trace_override.value_or(tracer);
}

std::string RefreshMask(const std::string& v) { return v.empty() ? std::string() : std::string(kSecretMask); }

// "YYYY-MM-DDThh:mm:ssZ" to Unix seconds.
clienterror::Result<std::int64_t> RefreshParseExpiration(const std::string& text) {
  auto fail = [&] {
    return std::unexpected(
        clienterror::Plain("parsing time \"" + text + "\" as \"2006-01-02T15:04:05Z\": cannot parse"));
  };
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return fail();
  }
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    int n = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_year < -1900 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 59) {
    return fail();
  }
  return static_cast<std::int64_t>(timegm(&tm));
}

// A JSON reply read into texts by key: a missing key or null leaves the
// text empty; a member of another kind fails the reading.
class RefreshReply {
 public:
  static clienterror::Result<RefreshReply> Parse(std::string_view body) {
    SYLVANE_TRY(kettu::Json j, kettu::ParseJson(body));
    if (!j.IsNull() && !j.IsObject()) {
      return std::unexpected(clienterror::Plain("json: cannot unmarshal " + KindName(j) + " into an object"));
    }
    return RefreshReply(std::move(j));
  }
  bool IsNull() const { return json_.IsNull(); }
  // The nested object under key, or nullopt when absent or null.
  clienterror::Result<std::optional<RefreshReply>> Object(const char* key) const {
    const kettu::Json* v = json_.Find(key);
    if (v == nullptr || v->IsNull()) return std::optional<RefreshReply>();
    if (!v->IsObject()) {
      return std::unexpected(
          clienterror::Plain(std::string("json: cannot unmarshal ") + KindName(*v) + " into field " + key));
    }
    return std::optional<RefreshReply>(RefreshReply(*v));
  }
  clienterror::Result<std::string> Text(const char* key) const {
    const kettu::Json* v = json_.Find(key);
    if (v == nullptr || v->IsNull()) return std::string();
    if (const std::string* s = v->AsString()) return *s;
    return std::unexpected(
        clienterror::Plain(std::string("json: cannot unmarshal ") + KindName(*v) + " into field " + key));
  }

 private:
  explicit RefreshReply(kettu::Json j) : json_(std::move(j)) {}
  static std::string KindName(const kettu::Json& j) {
    switch (j.kind()) {
      case kettu::Json::Kind::kBool:
        return "bool";
      case kettu::Json::Kind::kNumber:
        return "number";
      case kettu::Json::Kind::kString:
        return "string";
      case kettu::Json::Kind::kArray:
        return "array";
      default:
        return "object";
    }
  }
  kettu::Json json_;
};

struct RefreshFields {
  std::string id, secret, token, expiration;
};

clienterror::Result<RefreshFields> RefreshReadFields(const RefreshReply& r) {
  RefreshFields f;
  SYLVANE_TRY(f.id, r.Text("AccessKeyId"));
  SYLVANE_TRY(f.secret, r.Text("AccessKeySecret"));
  SYLVANE_TRY(f.token, r.Text("SecurityToken"));
  SYLVANE_TRY(f.expiration, r.Text("Expiration"));
  return f;
}

std::string RefreshMissingText(const RefreshFields& f) {
  return "AccessKeyId: " + f.id + ", AccessKeySecret: " + RefreshMask(f.secret) +
         ", SecurityToken: " + RefreshMask(f.token) + ", Expiration: " + f.expiration;
}

clienterror::Error RefreshFailure(const char* prefix, const std::string& text) {
  return clienterror::Plain(std::string(prefix) + text);
}

// "DurationSeconds": 3600 for 0 or less, 900..3600 as is, else nullopt.
std::optional<std::string> RefreshDuration(std::int64_t seconds) {
  if (seconds <= 0) return "3600";
  if (seconds >= 900 && seconds <= 3600) return std::to_string(seconds);
  return std::nullopt;
}

std::string RefreshStsHost(const Runtime& rt) {
  if (!rt.STSEndpoint.empty()) return rt.STSEndpoint;
  std::lock_guard lock(RefreshSettings().mu);
  return RefreshSettings().default_sts_endpoint;
}

}  // namespace

// ---- package settings ------------------------------------------------------

void SetSecurityCredURL(std::string prefix) {
  std::lock_guard lock(RefreshSettings().mu);
  RefreshSettings().security_cred_url = std::move(prefix);
}

std::string SecurityCredURL() {
  std::lock_guard lock(RefreshSettings().mu);
  return RefreshSettings().security_cred_url;
}

void SetDefaultSTSEndpoint(std::string host) {
  std::lock_guard lock(RefreshSettings().mu);
  RefreshSettings().default_sts_endpoint = std::move(host);
}

void SetTokenServiceRoots(std::string ca_pem) {
  std::lock_guard lock(RefreshSettings().mu);
  RefreshSettings().roots = std::move(ca_pem);
}

void SetTokenRequestBounds(std::int64_t connect_ms, std::int64_t total_ms) {
  std::lock_guard lock(RefreshSettings().mu);
  RefreshSettings().bound_connect_ms = connect_ms;
  RefreshSettings().bound_total_ms = total_ms;
}

void SetCredentialDebugLog(std::optional<kettu::debug::Tracer> tracer) {
  std::lock_guard lock(RefreshSettings().mu);
  RefreshSettings().trace_override = tracer;
}

void SetTokenSendHook(TokenSendHook hook) {
  std::lock_guard lock(RefreshSettings().mu);
  RefreshSettings().hook = std::move(hook);
}

// ---- one token request -----------------------------------------------------

clienterror::Result<std::string> DoAction(const CommonRequest& request, const Runtime& runtime) {
  const auto trace = RefreshDebugLog();
  kettu::HttpRequest http;
  http.method = request.Method;
  http.url = request.URL;
  const std::string body = GetURLFormedMap(request.BodyParams);
  if (!body.empty()) http.body = kettu::StreamOf(body);
  std::string host = request.Domain;
  std::string uri = "/";
  {
    const auto scheme_end = request.URL.find("://");
    const auto host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto path_start = request.URL.find('/', host_start);
    if (host.empty()) host = request.URL.substr(host_start, path_start - host_start);
    if (path_start != std::string::npos) uri = request.URL.substr(path_start);
  }
  for (const auto& [name, value] : request.Headers) {
    if (!value.empty()) http.headers.emplace_back(name, value);
  }
  http.host = host;
  http.max_body = kettu::MaxResponseBytes();
  if (auto err = kettu::HttpClient::Validate(http)) return std::unexpected(err);
  trace("> {} {} {}", request.Method, uri, "HTTP/1.1");
  trace("> Host: {}", host);
  for (const auto& [name, value] : http.headers) trace("> {}: {}", name, kettu::MaskedHeaderValue(name, value));
  trace(">");

  kettu::HttpClientSettings s;
  TokenSendHook hook;
  {
    std::lock_guard lock(RefreshSettings().mu);
    const auto& pkg = RefreshSettings();
    s.ca_pem = pkg.roots;
    // Seconds to milliseconds, saturating for absurd settings.
    auto to_ms = [](std::int64_t secs) { return std::min<std::int64_t>(secs, INT64_MAX / 1000) * 1000; };
    s.connect_timeout_ms = runtime.ConnectTimeout > 0 ? to_ms(runtime.ConnectTimeout) : pkg.bound_connect_ms;
    s.total_timeout_ms = runtime.ReadTimeout > 0 ? to_ms(runtime.ReadTimeout) : pkg.bound_total_ms;
    hook = pkg.hook;
  }
  if (!runtime.Proxy.empty()) s.proxy_url = runtime.Proxy;
  s.max_idle = 1;
  clienterror::Result<kettu::Response> resp = std::unexpected(clienterror::Error());
  if (hook) {
    resp = hook(http, runtime);
  } else {
    SYLVANE_TRY(auto client, kettu::HttpClient::Create(s));
    resp = client->Send(http);
  }
  if (!resp) return std::unexpected(resp.error());
  trace("< {} {}", "HTTP/1.1", resp->StatusMessage.value_or(""));
  std::vector<std::pair<std::string, std::string>> joined;
  for (const auto& [name, value] : resp->HeaderLines) {
    auto it = std::find_if(joined.begin(), joined.end(), [&](const auto& p) { return p.first == name; });
    if (it == joined.end()) {
      joined.emplace_back(name, value);
    } else {
      it->second += value;
    }
  }
  for (const auto& [name, value] : joined) trace("< {}: {}", name, kettu::MaskedHeaderValue(name, value));
  trace("<");
  SYLVANE_TRY(std::string text, kettu::ReadAll(*resp->Body));
  const int status = resp->StatusCode.value_or(0);
  if (status != 200) {
    return std::unexpected(clienterror::Plain("httpStatus: " + std::to_string(status) + ", message = " + text));
  }
  return text;
}

// ---- refreshing base -------------------------------------------------------

RefreshingCredential::RefreshingCredential(std::optional<Runtime> runtime, double in_advance_scale)
    : runtime_(std::move(runtime)), clock_(runtime::SystemClock()), in_advance_scale_(in_advance_scale) {}

void RefreshingCredential::SetClock(std::shared_ptr<runtime::Clock> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

std::int64_t RefreshingCredential::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

bool RefreshingCredential::NeedUpdate() {
  if (in_advance_scale_ == 0) in_advance_scale_ = 0.95;
  const double due = std::trunc(static_cast<double>(credential_expiration_) * in_advance_scale_);
  return static_cast<double>(NowSeconds() - last_update_timestamp_) >= due;
}

clienterror::Error RefreshingCredential::Accept(const std::string& id, const std::string& secret,
                                                const std::string& token, const std::string& expiration) {
  auto when = RefreshParseExpiration(expiration);
  if (!when) {
    // Due and expired at once: the next use fetches again.
    last_update_timestamp_ = NowSeconds();
    credential_expiration_ = -1;
    return when.error();
  }
  last_update_timestamp_ = NowSeconds();
  credential_expiration_ = *when - NowSeconds();
  session_ = SessionCredential{id, secret, token};
  return {};
}

clienterror::Error RefreshingCredential::Refresh() {
  if (session_ && !NeedUpdate()) return {};
  const runtime::SteadyTime now = clock_->SteadyNow();
  // A thread that queued behind a failed fetch, or came within its back-off,
  // takes that failure instead of asking the service again.
  if (retry_at_ && now < *retry_at_) return last_failure_;
  ++fetches_;
  clienterror::Error err = UpdateCredential();
  if (!err) {
    last_failure_ = {};
    retry_at_.reset();
    backoff_ = {};
    return {};
  }
  backoff_ = backoff_ == runtime::Duration{} ? kRefreshBackoffFirst : std::min(backoff_ * 2, kRefreshBackoffMax);
  retry_at_ = clock_->SteadyNow() + backoff_;
  last_failure_ = err;
  return err;
}

clienterror::Result<std::optional<std::string>> RefreshingCredential::Read(std::string SessionCredential::*field) {
  std::lock_guard lock(mu_);
  if (auto err = Refresh()) {
    const bool unexpired = session_ && NowSeconds() - last_update_timestamp_ < credential_expiration_;
    if (ServesUnexpiredOnFailure() && unexpired) return std::optional<std::string>((*session_).*field);
    return std::unexpected(err);
  }
  return std::optional<std::string>((*session_).*field);
}

clienterror::Result<std::optional<std::string>> RefreshingCredential::GetAccessKeyId() {
  return Read(&SessionCredential::AccessKeyId);
}

clienterror::Result<std::optional<std::string>> RefreshingCredential::GetAccessKeySecret() {
  return Read(&SessionCredential::AccessKeySecret);
}

clienterror::Result<std::optional<std::string>> RefreshingCredential::GetSecurityToken() {
  return Read(&SessionCredential::SecurityToken);
}

clienterror::Result<CredentialModel> RefreshingCredential::GetCredential() {
  std::lock_guard lock(mu_);
  if (auto err = Refresh()) return std::unexpected(err);
  return CredentialModel()
      .SetAccessKeyId(session_->AccessKeyId)
      .SetAccessKeySecret(session_->AccessKeySecret)
      .SetSecurityToken(session_->SecurityToken)
      .SetType(GetType().value_or(""));
}

// ---- the kinds -------------------------------------------------------------

clienterror::Error DravNOLPRoleCredential::UpdateCredential() {
  static constexpr const char* kPrefix = "refresh Drav sts token err: ";
  if (!runtime_) runtime_ = Runtime{};
  const std::string base = SecurityCredURL();
  if (role_name_.empty()) {
    CommonRequest role_req;
    role_req.Method = "GET";
    role_req.URL = base;
    Runtime quick;
    quick.ReadTimeout = 1;
    quick.ConnectTimeout = 1;
    auto name = DoAction(role_req, quick);
    if (!name) return RefreshFailure(kPrefix, name.error().Text());
    role_name_ = *name;
  }
  CommonRequest req;
  req.Method = "GET";
  req.URL = base + role_name_;
  auto body = DoAction(req, *runtime_);
  if (!body) return RefreshFailure(kPrefix, body.error().Text());
  auto reply = RefreshReply::Parse(*body);
  if (!reply) return RefreshFailure(kPrefix, "Json Unmarshal fail: " + reply.error().Text());
  auto code = reply->Text("Code");
  auto fields = RefreshReadFields(*reply);
  if (!code) return RefreshFailure(kPrefix, "Json Unmarshal fail: " + code.error().Text());
  if (!fields) return RefreshFailure(kPrefix, "Json Unmarshal fail: " + fields.error().Text());
  if (*code != "Success") return RefreshFailure(kPrefix, "Code is not Success");
  const RefreshFields& f = *fields;
  if (f.id.empty() || f.secret.empty() || f.token.empty() || f.expiration.empty()) {
    return RefreshFailure(kPrefix, RefreshMissingText(f));
  }
  return Accept(f.id, f.secret, f.token, f.expiration);
}

namespace {

// Reads an AssumeRole-style reply ({"Credentials": {...}}) for the role ARN
// and OIDC kinds.
clienterror::Result<RefreshFields> RefreshRoleReply(const std::string& body) {
  static constexpr const char* kPrefix = "refresh RoleArn sts token err: ";
  auto reply = RefreshReply::Parse(body);
  if (!reply) return std::unexpected(RefreshFailure(kPrefix, "Json.Unmarshal fail: " + reply.error().Text()));
  auto creds = reply->Object("Credentials");
  if (!creds) return std::unexpected(RefreshFailure(kPrefix, "Json.Unmarshal fail: " + creds.error().Text()));
  if (!*creds) return std::unexpected(RefreshFailure(kPrefix, "Credentials is empty"));
  auto fields = RefreshReadFields(**creds);
  if (!fields) return std::unexpected(RefreshFailure(kPrefix, "Json.Unmarshal fail: " + fields.error().Text()));
  const RefreshFields& f = *fields;
  if (f.id.empty() || f.secret.empty() || f.token.empty() || f.expiration.empty()) {
    return std::unexpected(RefreshFailure(kPrefix, RefreshMissingText(f)));
  }
  return f;
}

}  // namespace

clienterror::Error NOLPRoleArnCredential::UpdateCredential() {
  static constexpr const char* kPrefix = "refresh RoleArn sts token err: ";
  if (!runtime_) runtime_ = Runtime{};
  const auto duration = RefreshDuration(s_.RoleSessionExpiration);
  if (!duration) {
    return clienterror::Plain("[InvalidParam]:Assume Role session duration should be in the range of 15min - 1Hr");
  }
  CommonRequest req;
  req.Scheme = "HTTPS";
  req.Method = "GET";
  req.Domain = RefreshStsHost(*runtime_);
  req.QueryParams = {{"AccessKeyId", s_.AccessKeyId},
                     {"Action", "AssumeRole"},
                     {"Format", "JSON"},
                     {"DurationSeconds", *duration},
                     {"RoleArn", s_.RoleArn},
                     {"RoleSessionName", s_.RoleSessionName},
                     {"SignatureMethod", "HMAC-SHA1"},
                     {"SignatureVersion", "1.0"},
                     {"Version", "2015-04-01"},
                     {"Timestamp", GetTimeInFormatISO8601(clock())},
                     {"SignatureNonce", GetUUID()}};
  if (!s_.Policy.empty()) req.QueryParams["Policy"] = s_.Policy;
  if (!s_.ExternalId.empty()) req.QueryParams["ExternalId"] = s_.ExternalId;
  req.QueryParams["Signature"] = ShaHmac1(req.BuildStringToSign(), s_.AccessKeySecret + "&");
  req.Headers = {{"Host", req.Domain}, {"Accept-Encoding", "identity"}};
  req.URL = req.BuildURL();
  auto body = DoAction(req, *runtime_);
  if (!body) return RefreshFailure(kPrefix, body.error().Text());
  SYLVANE_TRY(RefreshFields f, RefreshRoleReply(*body));
  return Accept(f.id, f.secret, f.token, f.expiration);
}

std::optional<std::string> OIDCCredential::GetOIDCToken(const std::string& path) {
  std::string use = path;
  struct stat st {};
  if (stat(use.c_str(), &st) != 0 && errno == ENOENT) {
    const char* env = std::getenv("CORVANE_CLOUD_OIDC_TOKEN_FILE");
    if (env == nullptr || *env == '\0') return std::nullopt;
    use = env;
  }
  auto text = ReadCredentialFile(use);
  if (!text) return std::nullopt;
  return *text;
}

clienterror::Error OIDCCredential::UpdateCredential() {
  static constexpr const char* kPrefix = "refresh RoleArn sts token err: ";
  if (!runtime_) runtime_ = Runtime{};
  CommonRequest req;
  req.Scheme = "HTTPS";
  req.Method = "POST";
  req.Domain = RefreshStsHost(*runtime_);
  req.QueryParams = {
      {"Timestamp", GetTimeInFormatISO8601(clock())}, {"Action", "AssumeRoleWithOIDC"}, {"Format", "JSON"},
      {"RoleSessionName", s_.RoleSessionName},        {"Version", "2015-04-01"},        {"SignatureNonce", GetUUID()}};
  if (!s_.Policy.empty()) req.QueryParams["Policy"] = s_.Policy;
  if (s_.RoleSessionExpiration > 0) req.QueryParams["DurationSeconds"] = std::to_string(s_.RoleSessionExpiration);
  req.BodyParams = {{"RoleArn", s_.RoleArn},
                    {"OIDCProviderArn", s_.OIDCProviderArn},
                    {"OIDCToken", GetOIDCToken(s_.OIDCTokenFilePath).value_or("")}};
  req.Headers = {
      {"Host", req.Domain}, {"Accept-Encoding", "identity"}, {"content-type", "application/x-www-form-urlencoded"}};
  req.URL = req.BuildURL();
  auto body = DoAction(req, *runtime_);
  if (!body) return RefreshFailure(kPrefix, body.error().Text());
  SYLVANE_TRY(RefreshFields f, RefreshRoleReply(*body));
  return Accept(f.id, f.secret, f.token, f.expiration);
}

clienterror::Error RsaKeyPairCredential::UpdateCredential() {
  static constexpr const char* kPrefix = "refresh KeyPair err: ";
  if (!runtime_) runtime_ = Runtime{};
  const auto duration = RefreshDuration(session_expiration_);
  if (!duration) {
    return clienterror::Plain("[InvalidParam]:Key Pair session duration should be in the range of 15min - 1Hr");
  }
  CommonRequest req;
  req.Scheme = "HTTPS";
  req.Method = "GET";
  req.Domain = !runtime_->Host.empty() ? runtime_->Host : RefreshStsHost(*runtime_);
  req.QueryParams = {{"AccessKeyId", public_key_id_},
                     {"Action", "GenerateSessionAccessKey"},
                     {"Format", "JSON"},
                     {"DurationSeconds", *duration},
                     {"SignatureMethod", "SHA256withRSA"},
                     {"SignatureType", "PRIVATEKEY"},
                     {"SignatureVersion", "1.0"},
                     {"Version", "2015-04-01"},
                     {"Timestamp", GetTimeInFormatISO8601(clock())},
                     {"SignatureNonce", GetUUID()}};
  auto signature = Sha256WithRsa(req.BuildStringToSign(), private_key_);
  if (!signature) return RefreshFailure(kPrefix, signature.error().Text());
  req.QueryParams["Signature"] = *signature;
  req.Headers = {{"Host", req.Domain}, {"Accept-Encoding", "identity"}};
  req.URL = req.BuildURL();
  auto body = DoAction(req, *runtime_);
  if (!body) return RefreshFailure(kPrefix, body.error().Text());
  auto reply = RefreshReply::Parse(*body);
  if (!reply) return RefreshFailure(kPrefix, "Json Unmarshal fail: " + reply.error().Text());
  auto key = reply->Object("SessionAccessKey");
  if (!key) return RefreshFailure(kPrefix, "Json Unmarshal fail: " + key.error().Text());
  if (!*key) return RefreshFailure(kPrefix, "SessionAccessKey is empty");
  auto id = (*key)->Text("SessionAccessKeyId");
  auto secret = (*key)->Text("SessionAccessKeySecret");
  auto expiration = (*key)->Text("Expiration");
  for (const auto* r : {&id, &secret, &expiration}) {
    if (!*r) return RefreshFailure(kPrefix, "Json Unmarshal fail: " + r->error().Text());
  }
  if (id->empty() || secret->empty() || expiration->empty()) {
    return RefreshFailure(kPrefix, "SessionAccessKeyId: " + *id + ", SessionAccessKeySecret: " + RefreshMask(*secret) +
                                       ", Expiration: " + *expiration);
  }
  return Accept(*id, *secret, "", *expiration);
}

clienterror::Error URLCredential::UpdateCredential() {
  static constexpr const char* kPrefix = "refresh Drav sts token err: ";
  if (!runtime_) runtime_ = Runtime{};
  CommonRequest req;
  req.Method = "GET";
  req.URL = url_;
  auto body = DoAction(req, *runtime_);
  if (!body) return RefreshFailure(kPrefix, body.error().Text());
  auto reply = RefreshReply::Parse(*body);
  if (!reply) return RefreshFailure(kPrefix, "Json Unmarshal fail: " + reply.error().Text());
  auto fields = RefreshReadFields(*reply);
  if (!fields) return RefreshFailure(kPrefix, "Json Unmarshal fail: " + fields.error().Text());
  const RefreshFields& f = *fields;
  if (f.id.empty() || f.secret.empty() || f.token.empty() || f.expiration.empty()) {
    return RefreshFailure(kPrefix, RefreshMissingText(f));
  }
  return Accept(f.id, f.secret, f.token, f.expiration);
}

}  // namespace sylvane::sdk::credentials
