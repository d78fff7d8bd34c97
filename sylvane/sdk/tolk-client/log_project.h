#pragma once

// The handle on one project and the project request path: `Request` repeats
// failed exchanges with exponential back-off under the handle's retry
// deadline (90 s by default), on the handle's clock. A handle is a snapshot of
// the client's keys taken at `Convert`; it has no lock of its own, so one
// thread uses it at a time (copies are cheap).
//
//   tolk::LogProject p = tolk::Convert(client, "my-project");
//   tolk::HeaderMap h{{"x-log-bodyrawsize", "0"}};
//   auto reply = tolk::Request(p, "GET", "/logstores", h, std::nullopt);

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sylvane/sdk/tolk-client/client.h"

namespace sylvane::sdk::tolk {

struct LogProject {
  std::string Name;
  std::string Description;
  std::string Status;
  std::string Owner;
  std::string Region;
  std::string CreateTime;
  std::string LastModifyTime;

  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string SecurityToken;
  bool UsingHTTP = false;
  std::string UserAgent;
  std::string AuthVersion;
  std::string baseURL;
  Duration retryTimeout{0};
  std::shared_ptr<const HttpClient> httpClient;
  std::shared_ptr<std::map<std::string, std::string>> CommonHeaders;
  std::shared_ptr<runtime::Clock> clock;
  std::function<double()> random;

  // Base URL and, for a dotted-IPv4 host, the proxy. Never fails.
  void ParseEndpoint();

  // Options, acting on this handle at once and chaining. A request time-out
  // gives the handle an HTTP client of its own (the shared default stays as
  // it is); a zero retry time-out falls back to 90 s at the next request.
  LogProject& WithToken(std::string token);
  LogProject& WithRequestTimeout(Duration timeout);
  LogProject& WithRetryTimeout(Duration timeout);
  // One exchange, no retry: the caller supplies "x-log-bodyrawsize" (and
  // "Content-Type" with a body); failures come back as RealRequest gives them.
  Result<Reply> RawRequest(const std::string& method, const std::string& path, HeaderMap& headers,
                           const std::optional<std::string>& body);
};

LogProject Convert(const Client& client, const std::string& project);
// As Convert, with the client's key lock already held.
LogProject ConvertLocked(const Client& client, const std::string& project);

// The back-off of the retried path: 0.5 s, x1.5, each wait drawn from 50 % to
// 150 % of its nominal value, nominal cap 60 s, none after 15 minutes.
class ExponentialBackOff {
 public:
  ExponentialBackOff(runtime::Clock& clock, std::function<double()> random);
  // The next wait, or none when the back-off gives up.
  std::optional<Duration> Next();

 private:
  runtime::Clock& clock_;
  std::function<double()> random_;
  runtime::SteadyTime start_;
  Duration current_;
};

// Runs op until it asks for no retry, the back-off gives up or the deadline
// passes ("stopped retrying err: <last>: context deadline exceeded").
// op returns (retry?, error).
clienterror::Error RetryWithCondition(runtime::Clock& clock, runtime::SteadyTime deadline, ExponentialBackOff& backoff,
                                      const std::function<std::pair<bool, clienterror::Error>()>& op);

// Whether a failure of this method is worth another attempt.
bool ShouldRetry(const std::string& method, const clienterror::Error& err);

// The retried project request; the header map is rewritten by each attempt.
Result<Reply> Request(LogProject& project, const std::string& method, const std::string& path, HeaderMap& headers,
                      const std::optional<std::string>& body);
// One exchange of the project path.
Result<Reply> RealRequest(LogProject& project, const std::string& method, const std::string& path, HeaderMap& headers,
                          const std::optional<std::string>& body);

// The retried request of the handle's operations: "x-log-bodyrawsize" the
// body's length and, with a body, JSON "Content-Type" and "Accept-Encoding"
// "deflate"; a failure other than a service refusal as a client error.
Result<Reply> ProjectCall(LogProject& p, const std::string& method, const std::string& path,
                          const std::optional<std::string>& body);
// As ProjectCall for the operations that return an error alone.
[[nodiscard]] clienterror::Error ProjectErrorCall(LogProject& p, const std::string& method, const std::string& path,
                                                  const std::optional<std::string>& body);
// ProjectErrorCall with a record of the log-service convention as the body;
// an encoding failure is returned and nothing is sent.
template <class Record>
[[nodiscard]] clienterror::Error ProjectRecordCall(LogProject& p, const std::string& method, const std::string& path,
                                                   const Record& record) {
  auto body = EncodeTolk(record);
  if (!body) return body.error();
  return ProjectErrorCall(p, method, path, *body);
}
// A GET of path: true when it succeeds, false without error only for the
// service code `not_found`; any other failure as it came.
Result<bool> ProjectExists(LogProject& p, const std::string& path, std::string_view not_found);

}  // namespace sylvane::sdk::tolk
