#include "sylvane/sdk/tolk-client/log_project.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <regex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/tolk-client/errors.h"

namespace sylvane::sdk::tolk {
namespace {

double ProjectDefaultRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

bool ProjectHasDottedIPv4(const std::string& host) {
  static const std::regex re(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return std::regex_search(host, re);
}

int ProjectHttpCode(const clienterror::Error& err) {
  if (const auto* e = AsServiceError(err)) return e->HTTPCode;
  if (const auto* b = AsBadResponse(err)) return b->HTTPCode;
  return 0;
}

}  // namespace

void LogProject::ParseEndpoint() {
  std::string scheme = "https://";
  std::string host = Endpoint;
  if (host.starts_with("https://")) {
    host.erase(0, 8);
  } else if (host.starts_with("http://")) {
    host.erase(0, 7);
    scheme = "http://";
  }
  if (GlobalForceUsingHTTP.load() || UsingHTTP) scheme = "http://";
  if (ProjectHasDottedIPv4(host)) {
    auto http = std::make_shared<HttpClient>();
    if (httpClient && httpClient != DefaultHttpClient()) http->timeout = httpClient->timeout;
    http->proxy = scheme + host;
    httpClient = std::move(http);
  }
  baseURL = Name.empty() ? scheme + host : scheme + Name + "." + host;
}

LogProject ConvertLocked(const Client& client, const std::string& project) {
  LogProject p;
  p.Name = project;
  p.Endpoint = client.Endpoint;
  p.AccessKeyID = client.AccessKeyID;
  p.AccessKeySecret = client.AccessKeySecret;
  p.httpClient = DefaultHttpClient();
  p.retryTimeout = kDefaultRetryTimeout;
  p.clock = client.clock;
  p.random = client.random;
  p.SecurityToken = client.SecurityToken;
  p.UserAgent = client.UserAgent;
  p.AuthVersion = client.AuthVersion;
  p.Region = client.Region;
  p.CommonHeaders = client.CommonHeaders;
  if (client.HTTPClient) p.httpClient = client.HTTPClient;
  if (client.RequestTimeOut != Duration::zero()) {
    auto http = std::make_shared<HttpClient>(*p.httpClient);
    http->timeout = client.RequestTimeOut;
    p.httpClient = std::move(http);
  }
  if (client.RetryTimeOut != Duration::zero()) p.retryTimeout = client.RetryTimeOut;
  p.ParseEndpoint();
  return p;
}

LogProject Convert(const Client& client, const std::string& project) {
  std::shared_lock lock(client.KeyLock());
  return ConvertLocked(client, project);
}

ExponentialBackOff::ExponentialBackOff(runtime::Clock& clock, std::function<double()> random)
    : clock_(clock),
      random_(random ? std::move(random) : std::function<double()>(ProjectDefaultRandom)),
      start_(clock.SteadyNow()),
      current_(std::chrono::milliseconds(500)) {}

std::optional<Duration> ExponentialBackOff::Next() {
  if (clock_.SteadyNow() - start_ > std::chrono::minutes(15)) return std::nullopt;
  const double nominal = static_cast<double>(current_.count());
  const double wait = nominal * (0.5 + random_());  // 50 % .. 150 %
  const Duration cap = std::chrono::seconds(60);
  current_ = std::min(cap, Duration(static_cast<std::int64_t>(nominal * 1.5)));
  return Duration(static_cast<std::int64_t>(wait));
}

clienterror::Error RetryWithCondition(runtime::Clock& clock, runtime::SteadyTime deadline, ExponentialBackOff& backoff,
                                      const std::function<std::pair<bool, clienterror::Error>()>& op) {
  for (;;) {
    const runtime::SteadyTime started = clock.SteadyNow();
    auto [again, err] = op();
    if (!again) return err;
    const auto wait = backoff.Next();
    if (!wait) return err;
    const runtime::SteadyTime next = runtime::AddSaturating(started, *wait);
    if (clock.SteadyNow() >= deadline || next > deadline) {
      if (next > deadline && clock.SteadyNow() < deadline) clock.SleepUntil(deadline);
      return clienterror::Plain("stopped retrying err: " + err.Text() + ": " + std::string(kDeadlineText), err);
    }
    if (next > clock.SteadyNow()) clock.SleepUntil(next);
  }
}

bool ShouldRetry(const std::string& method, const clienterror::Error& err) {
  if (!err) return false;
  const bool service = AsServiceError(err) != nullptr || AsBadResponse(err) != nullptr;
  const int code = ProjectHttpCode(err);
  const bool switch_on = RetryOnServerErrorEnabled.load();
  if (method == "GET") {
    if (!service) return err.Is(kettu::ErrTransport);
    return switch_on && code >= 500 && code <= 599;
  }
  return service && switch_on && (code == 500 || code == 502 || code == 503);
}

Result<Reply> RealRequest(LogProject& project, const std::string& method, const std::string& path, HeaderMap& headers,
                          const std::optional<std::string>& body) {
  if (FindHeader(headers, "x-log-bodyrawsize") == nullptr) {
    return std::unexpected(NewClientError("Can't find 'x-log-bodyrawsize' header"));
  }
  if (!ValidProjectName(project.Name)) {
    return std::unexpected(NewClientError("invalid project name: only letters, digits and \"-\" are allowed"));
  }
  if (project.baseURL.empty()) project.ParseEndpoint();
  // The bare host, as in the single-shot path, so both sign the same text.
  std::string host = project.baseURL.substr(project.baseURL.find("://") + 3);
  SetHeader(headers, "Host", host);
  SetHeader(headers, "x-log-apiversion", std::string(kAPIVersion));
  SetHeader(headers, "User-Agent", project.UserAgent.empty() ? std::string(kDefaultUserAgent) : project.UserAgent);
  if (project.CommonHeaders) {
    for (const auto& [k, v] : *project.CommonHeaders) {
      if (FindHeader(headers, k) == nullptr) headers[k] = v;
    }
  }
  if (!project.SecurityToken.empty()) SetHeader(headers, "x-vorn-security-token", project.SecurityToken);
  if (body && FindHeader(headers, "Content-Type") == nullptr) {
    return std::unexpected(NewClientError("Can't find 'Content-Type' header"));
  }
  const Client::Keys keys{project.AccessKeyID, project.AccessKeySecret, project.SecurityToken, project.Region,
                          project.AuthVersion};
  runtime::Clock& clock = project.clock ? *project.clock : *runtime::SystemClock();
  if (auto err = SignRequest(keys, clock.Now(), method, path, headers, body.value_or(""))) {
    return std::unexpected(err);
  }
  const std::string url = project.baseURL + path;
  DumpRequest("HTTP Request:\n%v", method, url, headers);
  const HttpClient& http = project.httpClient ? *project.httpClient : *DefaultHttpClient();
  SYLVANE_TRY(auto reply, SendHttp(http, method, url, headers, body));
  if (reply.status == 200) {
    DumpReply(reply);
    return reply;
  }
  return std::unexpected(ErrorFromReply(reply, true));
}

LogProject& LogProject::WithToken(std::string token) {
  SecurityToken = std::move(token);
  return *this;
}

LogProject& LogProject::WithRequestTimeout(Duration timeout) {
  // A client of the handle's own is changed in place; the shared default is
  // never touched.
  auto own = std::make_shared<HttpClient>();
  if (httpClient && httpClient != DefaultHttpClient()) *own = *httpClient;
  own->timeout = timeout;
  httpClient = std::move(own);
  return *this;
}

LogProject& LogProject::WithRetryTimeout(Duration timeout) {
  retryTimeout = timeout;
  return *this;
}

Result<Reply> LogProject::RawRequest(const std::string& method, const std::string& path, HeaderMap& headers,
                                     const std::optional<std::string>& body) {
  if (!httpClient) httpClient = DefaultHttpClient();
  return tolk::RealRequest(*this, method, path, headers, body);
}

Result<Reply> Request(LogProject& project, const std::string& method, const std::string& path, HeaderMap& headers,
                      const std::optional<std::string>& body) {
  if (project.retryTimeout == Duration::zero()) {
    if (!project.httpClient) project.httpClient = DefaultHttpClient();
    project.retryTimeout = kDefaultRetryTimeout;
    project.ParseEndpoint();
  }
  if (!project.clock) project.clock = runtime::SystemClock();
  runtime::Clock& clock = *project.clock;
  const runtime::SteadyTime deadline = runtime::AddSaturating(clock.SteadyNow(), project.retryTimeout);
  ExponentialBackOff backoff(clock, project.random);
  std::optional<Reply> reply;
  auto err = RetryWithCondition(clock, deadline, backoff, [&]() -> std::pair<bool, clienterror::Error> {
    auto r = RealRequest(project, method, path, headers, body);
    if (r) {
      reply = std::move(*r);
      return {false, {}};
    }
    return {ShouldRetry(method, r.error()), r.error()};
  });
  if (err) return std::unexpected(err);
  return std::move(*reply);
}

Result<Reply> ProjectCall(LogProject& p, const std::string& method, const std::string& path,
                          const std::optional<std::string>& body) {
  HeaderMap h{{"x-log-bodyrawsize", body ? std::to_string(body->size()) : "0"}};
  if (body) {
    h["Content-Type"] = "application/json";
    h["Accept-Encoding"] = "deflate";
  }
  auto r = Request(p, method, path, h, body);
  if (!r) return std::unexpected(NewClientError(r.error()));
  return r;
}

clienterror::Error ProjectErrorCall(LogProject& p, const std::string& method, const std::string& path,
                                    const std::optional<std::string>& body) {
  auto r = ProjectCall(p, method, path, body);
  return r ? clienterror::Error() : r.error();
}

Result<bool> ProjectExists(LogProject& p, const std::string& path, std::string_view not_found) {
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  auto r = Request(p, "GET", path, h, std::nullopt);
  if (r) return true;
  if (const auto* e = AsServiceError(r.error()); e && e->Code == not_found) return false;
  return std::unexpected(r.error());
}

}  // namespace sylvane::sdk::tolk
