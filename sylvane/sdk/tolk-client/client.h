#pragma once

// The log-service client: endpoint, credentials and settings, and its
// single-shot `request` (no retry). One Client may serve many threads: the
// key fields sit under a reader-writer lock that requests take shared and
// the setters take exclusively. SetUserAgent / SetHTTPClient run before the
// client is shared.
//
//   tolk::Client c;
//   c.Endpoint = "https://region.example.test";
//   tolk::HeaderMap h{{"x-log-bodyrawsize", "0"}};
//   auto reply = c.Request("my-project", "GET", "/logstores", h, std::nullopt);

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/client_interface.h"
#include "sylvane/sdk/tolk-client/signer.h"

namespace sylvane::sdk::tolk {

using clienterror::Result;
using runtime::Duration;

// Package settings.
inline std::atomic<bool> RetryOnServerErrorEnabled{true};
inline std::atomic<bool> GlobalForceUsingHTTP{false};
inline std::atomic<int> GlobalDebugLevel{0};
inline constexpr Duration kDefaultRequestTimeout = std::chrono::seconds(60);
inline constexpr Duration kDefaultRetryTimeout = std::chrono::seconds(90);
inline constexpr std::string_view kDefaultUserAgent = "sylvane-tolk-sdk-v0.1.0";
inline constexpr std::string_view kAPIVersion = "0.6.0";

// The package's key-value logger: level ("info", "warn") and alternating
// keys and values. The default drops everything.
using LogFunction = std::function<void(std::string_view level, const std::vector<std::string>& kv)>;
void SetLogger(LogFunction fn);
void LogKV(std::string_view level, const std::vector<std::string>& kv);

// The shared default client (60 s, no proxy).
const std::shared_ptr<const HttpClient>& DefaultHttpClient();

// A reply held in memory.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case name -> first value
  std::vector<std::pair<std::string, std::string>> header_lines;
  std::string body;
};

// Letters, digits and "-" only (or empty): anything else could move a signed
// request to another host.
bool ValidProjectName(std::string_view name);
// Percent-encodes one path segment or query value: letters, digits, "-",
// "_", "." and "~" stay, every other byte becomes "%" and two upper-case hex
// digits.
std::string EscapeName(std::string_view name);

// Time texts of the signing headers.
std::string Rfc1123(runtime::SysTime t);
std::string CompactIso(runtime::SysTime t);

// One exchange. A transport failure is kettu's error unchanged.
Result<Reply> SendHttp(const HttpClient& http, const std::string& method, const std::string& url,
                       const HeaderMap& headers, const std::optional<std::string>& body);

// Turns a non-200 reply into the service Error (or, with `strict`, a
// BadResponseError when the body is not an error object).
clienterror::Error ErrorFromReply(const Reply& reply, bool strict);

class Client final : public ClientInterface {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string SecurityToken;
  std::string UserAgent;
  Duration RequestTimeOut{0};
  Duration RetryTimeOut{0};
  std::shared_ptr<const HttpClient> HTTPClient;
  std::string Region;
  std::string AuthVersion;
  std::shared_ptr<std::map<std::string, std::string>> CommonHeaders =
      std::make_shared<std::map<std::string, std::string>>();
  // Time of the signing headers and of retries; tests hand in a FakeClock.
  std::shared_ptr<runtime::Clock> clock = runtime::SystemClock();
  // Jitter draws in [0, 1) for the back-off of derived handles.
  std::function<double()> random;

  // Single-shot request, steps as the header of this file says.
  Result<Reply> Request(const std::string& project, const std::string& method, const std::string& path,
                        HeaderMap& headers, const std::optional<std::string>& body) const;

  void SetUserAgent(std::string ua) override { UserAgent = std::move(ua); }
  void SetHTTPClient(std::shared_ptr<const HttpClient> c) override { HTTPClient = std::move(c); }
  void SetAuthVersion(std::string v) override;
  void SetRegion(std::string r) override;
  void ResetAccessKeyToken(std::string id, std::string secret, std::string token) override;
  clienterror::Error Close() override { return {}; }

  // Every row of the operation table (client_forms_*.cpp).
#define TOLK_DECLARE_OPERATION(name, route, kind, method, path, query, body, result, R, params, args) \
  TOLK_CLIENT_DECL_##kind(R, name, params)
  TOLK_CLIENT_OPERATIONS(TOLK_DECLARE_OPERATION)
#undef TOLK_DECLARE_OPERATION

  // The key fields as one consistent copy.
  struct Keys {
    std::string id, secret, token, region, auth_version;
  };
  Keys CopyKeys() const;
  std::shared_mutex& KeyLock() const { return key_lock_; }

 private:
  mutable std::shared_mutex key_lock_;
};

// Canonical header capitalisation: first letter and each after "-" upper.
std::string CanonicalHeaderName(std::string_view name);
// Adds Date / x-log-date and signs, as the key copy's auth version says.
clienterror::Error SignRequest(const Client::Keys& keys, runtime::SysTime now, const std::string& method,
                               const std::string& path, HeaderMap& headers, const std::string& body);
// Logs a request dump at debug level 5 and above, the token masked.
void DumpRequest(std::string_view what, const std::string& method, const std::string& url, const HeaderMap& headers);
// Logs a 200 reply the same way ("HTTP Response:\n%v").
void DumpReply(const Reply& reply);

}  // namespace sylvane::sdk::tolk
