#pragma once

// The request log line: a template with placeholders ("{method}", "{uri}",
// "{code}", "{cost}", ...) that DoRequest fills as a request proceeds and
// hands to the caller's Logger after every request, failed ones included.
// A Logger may be shared by threads; PrintLog locks. Credential header values
// never reach the line (MaskedHeaderValue).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"

namespace sylvane::sdk::kettu {

// The 17 placeholders, each set to "" at the start of a request.
using LogParams = std::map<std::string, std::string>;
LogParams NewLogParams();

class Logger {
 public:
  using Writer = std::function<void(std::string_view line)>;
  // prefix is written before every line; writer gets the line without its
  // line break. clock defaults to the system clock.
  Logger(std::string prefix, std::string format_template, Writer writer,
         std::shared_ptr<runtime::Clock> clock = nullptr);

  void SetOpen(bool open);
  // Fills "{error}" (when err), "{time}", "{ts}" and "{channel}", formats
  // the template, keeps the line and writes it when open.
  void PrintLog(LogParams& params, const clienterror::Error& err);
  std::string LastLogMsg() const;

 private:
  std::string prefix_;
  std::string template_;
  Writer writer_;
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mu_;
  bool open_ = true;
  std::string last_;
};

// Whether a request or response header carries a credential: Authorization,
// Proxy-Authorization, cookies, and any name holding "token" or "secret"
// (case-insensitive; the gateway's bearer and security tokens, share tokens).
bool IsCredentialHeader(std::string_view name);
// The value, or a fixed mask for a credential header.
std::string MaskedHeaderValue(std::string_view name, std::string_view value);
inline constexpr std::string_view kHeaderMask = "******";

// "YYYY-MM-DD hh:mm:ss" in local time.
std::string LocalTimeText(runtime::SysTime t);
// "YYYY-MM-DDThh:mm:ssZ" in UTC.
std::string UtcIsoText(runtime::SysTime t);
// Duration text: "1h2m3.5s", "1m0s", "350ms", "1.5µs", "10ns", "0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace sylvane::sdk::kettu
