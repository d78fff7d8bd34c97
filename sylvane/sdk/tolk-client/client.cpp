#include "sylvane/sdk/tolk-client/client.h"

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

std::mutex& ClientLogMutex() {
  static std::mutex mu;
  return mu;
}
LogFunction& ClientLogSink() {
  static LogFunction fn;
  return fn;
}

std::tm ClientUtc(runtime::SysTime t) {
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

void SetLogger(LogFunction fn) {
  std::lock_guard lock(ClientLogMutex());
  ClientLogSink() = std::move(fn);
}

void LogKV(std::string_view level, const std::vector<std::string>& kv) {
  std::lock_guard lock(ClientLogMutex());
  if (ClientLogSink()) ClientLogSink()(level, kv);
}

const std::shared_ptr<const HttpClient>& DefaultHttpClient() {
  static const std::shared_ptr<const HttpClient> client = std::make_shared<HttpClient>();
  return client;
}

bool ValidProjectName(std::string_view name) {
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

std::string EscapeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Rfc1123(runtime::SysTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = ClientUtc(t);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string CompactIso(runtime::SysTime t) {
  const std::tm tm = ClientUtc(t);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                             : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

Result<Reply> SendHttp(const HttpClient& http, const std::string& method, const std::string& url,
                       const HeaderMap& headers, const std::optional<std::string>& body) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::unexpected(NewClientError("invalid URL: " + url));
  const auto path_start = url.find('/', scheme_end + 3);
  kettu::Request req;
  req.Protocol = url.substr(0, scheme_end);
  req.Method = method;
  req.Pathname = path_start == std::string::npos ? std::string("/") : url.substr(path_start);
  req.Headers["host"] =
      url.substr(scheme_end + 3, path_start == std::string::npos ? std::string::npos : path_start - scheme_end - 3);
  for (const auto& [name, value] : headers) {
    if (CanonicalHeaderName(name) == "Host") continue;  // the URL's host is the one sent
    req.Headers[CanonicalHeaderName(name)] = value;
  }
  if (body) req.Body = kettu::StreamOf(*body);
  kettu::RuntimeSettingsMap settings;
  settings.readTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(http.timeout).count();
  if (http.proxy) {
    settings.httpProxy = *http.proxy;
    settings.httpsProxy = *http.proxy;
  }
  SYLVANE_TRY(auto resp, kettu::DoRequest(req, &settings));
  Reply reply;
  reply.status = resp.StatusCode.value_or(0);
  for (const auto& [k, v] : resp.Headers) reply.headers[k] = v.value_or("");
  reply.header_lines = resp.HeaderLines;
  if (resp.Body) {
    SYLVANE_TRY(reply.body, kettu::ReadAll(*resp.Body));
  }
  return reply;
}

clienterror::Error ErrorFromReply(const Reply& reply, bool strict) {
  std::map<std::string, std::vector<std::string>> header_map;
  for (const auto& [k, v] : reply.header_lines) header_map[CanonicalHeaderName(k)].push_back(v);
  auto e = std::make_shared<Error>();
  e->HTTPCode = reply.status;
  const auto rid = reply.headers.find("x-log-requestid");
  bool decoded = false;
  const nlohmann::json doc = ParseTolkJson(reply.body);
  if (doc.is_object()) {
    decoded = true;
    for (const auto& [key, value] : doc.items()) {
      std::string lower = key;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "httpcode" && value.is_number_integer()) {
        e->HTTPCode = value.get<std::int32_t>();
      } else if (lower == "errorcode" && value.is_string()) {
        e->Code = value.get<std::string>();
      } else if (lower == "errormessage" && value.is_string()) {
        e->Message = value.get<std::string>();
      } else if ((lower == "httpcode" || lower == "errorcode" || lower == "errormessage") && !value.is_null()) {
        decoded = false;
      }
    }
  }
  if (strict && !decoded) return MakeBadResponse(reply.body, std::move(header_map), reply.status);
  if (!decoded) {
    e->Code.clear();
    e->Message.clear();
  }
  if (rid != reply.headers.end()) e->RequestID = rid->second;
  return clienterror::Error(std::move(e));
}

void Client::SetAuthVersion(std::string v) {
  std::unique_lock lock(key_lock_);
  AuthVersion = std::move(v);
}

void Client::SetRegion(std::string r) {
  std::unique_lock lock(key_lock_);
  Region = std::move(r);
}

void Client::ResetAccessKeyToken(std::string id, std::string secret, std::string token) {
  std::unique_lock lock(key_lock_);
  AccessKeyID = std::move(id);
  AccessKeySecret = std::move(secret);
  SecurityToken = std::move(token);
}

Client::Keys Client::CopyKeys() const {
  std::shared_lock lock(key_lock_);
  return Keys{AccessKeyID, AccessKeySecret, SecurityToken, Region, AuthVersion};
}

clienterror::Error SignRequest(const Client::Keys& keys, runtime::SysTime now, const std::string& method,
                               const std::string& path, HeaderMap& headers, const std::string& body) {
  if (keys.auth_version == "v4") {
    SetHeader(headers, "x-log-date", CompactIso(now));
    return SignerV4(keys.id, keys.secret, keys.region).Sign(method, path, headers, body);
  }
  SetHeader(headers, "Date", Rfc1123(now));
  return SignerV1(keys.id, keys.secret).Sign(method, path, headers, body);
}

void DumpRequest(std::string_view what, const std::string& method, const std::string& url, const HeaderMap& headers) {
  if (GlobalDebugLevel.load() < 5) return;
  std::string dump = method + " " + url + "\n";
  for (const auto& [k, v] : headers) {
    const std::string name = CanonicalHeaderName(k);
    dump += name + ": " + (name == "X-Vorn-Security-Token" || name == "Authorization" ? "***" : v) + "\n";
  }
  LogKV("info", {std::string(what), dump});
}

void DumpReply(const Reply& reply) {
  if (GlobalDebugLevel.load() < 5) return;
  std::string dump = "HTTP " + std::to_string(reply.status) + "\n";
  for (const auto& [k, v] : reply.header_lines) dump += CanonicalHeaderName(k) + ": " + v + "\n";
  dump += "\n" + reply.body;
  LogKV("info", {"HTTP Response:\n%v", dump});
}

Result<Reply> Client::Request(const std::string& project, const std::string& method, const std::string& path,
                              HeaderMap& headers, const std::optional<std::string>& body) const {
  if (FindHeader(headers, "x-log-bodyrawsize") == nullptr) {
    return std::unexpected(clienterror::Plain("Can't find 'x-log-bodyrawsize' header"));
  }
  if (!ValidProjectName(project)) {
    return std::unexpected(NewClientError("invalid project name: only letters, digits and \"-\" are allowed"));
  }
  std::string host = Endpoint;
  bool plain = false;
  if (host.starts_with("https://")) {
    host.erase(0, 8);
  } else if (host.starts_with("http://")) {
    host.erase(0, 7);
    plain = true;
  }
  if (!project.empty()) host = project + "." + host;
  SetHeader(headers, "Host", host);
  SetHeader(headers, "x-log-apiversion", std::string(kAPIVersion));
  SetHeader(headers, "User-Agent", UserAgent.empty() ? std::string(kDefaultUserAgent) : UserAgent);
  for (const auto& [k, v] : *CommonHeaders) {
    if (FindHeader(headers, k) == nullptr) headers[k] = v;
  }
  const Keys keys = CopyKeys();
  if (!keys.token.empty()) SetHeader(headers, "x-vorn-security-token", keys.token);
  if (body && FindHeader(headers, "Content-Type") == nullptr) {
    return std::unexpected(clienterror::Plain("Can't find 'Content-Type' header"));
  }
  if (auto err = SignRequest(keys, clock->Now(), method, path, headers, body.value_or(""))) {
    return std::unexpected(err);
  }
  const std::string url = (plain || GlobalForceUsingHTTP.load() ? "http://" : "https://") + host + path;
  DumpRequest("HTTP Request:\n%v", method, url, headers);
  const HttpClient& http = HTTPClient ? *HTTPClient : *DefaultHttpClient();
  SYLVANE_TRY(auto reply, SendHttp(http, method, url, headers, body));
  if (reply.status == 200) {
    DumpReply(reply);
    return reply;
  }
  return std::unexpected(ErrorFromReply(reply, false));
}

}  // namespace sylvane::sdk::tolk
