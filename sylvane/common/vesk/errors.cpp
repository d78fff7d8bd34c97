/*
 * Turns a failed drive-service call into one of the fixed values and lets callers ask what follows
 * from it. ParseError is the entry: for a service error it tries code and message through
 * ParseErrorCode, falls back to the status in the error data, then attaches the wait the answer
 * asked for if NeedRetry accepts the result. WithRetryAfter stores that wait as a detail on a
 * wrapping error, and RetryAfterOf finds it again by walking the chain. The lookup tables and the
 * count expand from the header's macro lists, so a new row there reaches both.
 */
#include "sylvane/common/vesk/errors.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

#include "sylvane/common/log/field.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/sdk_error.h"

namespace sylvane::vesk::veskerror {

namespace {

using Table = std::unordered_map<std::string_view, const clienterror::Error*>;

// Keys view string literals and values point at the header's inline constants, so both outlive the
// table. An alias row adds a second key for an existing value: "NotFound.FileId" and
// "NotFound.File" both lead to ErrFileNotFound.
const Table& CodeTable() {
  static const Table table = [] {
    Table t;
#define SYLVANE_VESK_ROW(code, name, text) t.emplace(code, &name);
#define SYLVANE_VESK_ALIAS(code, name) t.emplace(code, &name);
    SYLVANE_VESK_CODE_TABLE(SYLVANE_VESK_ROW, SYLVANE_VESK_ALIAS)
#undef SYLVANE_VESK_ROW
#undef SYLVANE_VESK_ALIAS
    return t;
  }();
  return table;
}

const Table& MessageTable() {
  static const Table table = [] {
    Table t;
#define SYLVANE_VESK_ROW(message, name, text) t.emplace(message, &name);
    SYLVANE_VESK_MESSAGE_TABLE(SYLVANE_VESK_ROW)
#undef SYLVANE_VESK_ROW
    return t;
  }();
  return table;
}

// The status of the error-data record in an SDKError's data; nullopt when the
// data is not such a record.
std::optional<std::int64_t> DataStatus(const sdk::kettu::SDKError& e) {
  if (!e.Data) return std::nullopt;
  auto parsed = sdk::kettu::ParseJson(*e.Data);
  if (!parsed || !parsed->AsObject()) return std::nullopt;
  const auto* status = parsed->Find("statusCode");
  // An object without a status reads as 0, which matches no case or range in ParseSDKError and
  // ends as ErrUnkonwn, just like nullopt.
  if (status == nullptr || status->IsNull()) return 0;
  if (!status->IsNumber()) return std::nullopt;
  auto n = status->Int64();
  if (!n) return std::nullopt;
  return *n;
}

// The status counts only when code and message give nothing: "Nope" with 404 becomes
// ErrInvalidParameter, while "NotFound.File" with 503 stays ErrFileNotFound.
clienterror::Error ParseSDKError(const sdk::kettu::SDKError& e) {
  if (auto err = ParseErrorCode(e.Code.value_or(""), e.Message.value_or(""))) return err;
  const auto status = DataStatus(e);
  if (!status) return ErrUnkonwn;
  switch (*status) {
    case 401:
      return ErrVESKTokenExpire;
    case 409:
      return ErrStatusConflict;
    case 429:
      return ErrCloudFlowControl;
    case 500:
      return ErrInternalServerError;
    default:
      break;
  }
  // The ranges follow the exact cases, so 500 keeps its own value, which is not retried, while 503
  // becomes ErrCloudBusy, which is.
  if (*status >= 400 && *status <= 499) return ErrInvalidParameter;
  if (*status >= 500 && *status <= 599) return ErrCloudBusy;
  return ErrUnkonwn;
}

}  // namespace

clienterror::Error ParseErrorCode(std::string_view code, std::string_view message) {
  if (auto it = MessageTable().find(message); it != MessageTable().end()) return *it->second;
  const auto& codes = CodeTable();
  if (auto it = codes.find(code); it != codes.end()) return *it->second;
  // Reached only when the full code is unknown, so "NotFound.File" keeps its own value and
  // "NotFound.Whatever" falls back to ErrNotFound.
  const auto dot = code.find('.');
  // No error here tells ParseSDKError to go by the status instead.
  if (dot == std::string_view::npos) return {};
  const std::string_view prefix = code.substr(0, dot);
  if (auto it = codes.find(prefix); it != codes.end()) return *it->second;
  return clienterror::Plain(std::string(prefix));
}

clienterror::Error ParseError(const runtime::Context& ctx, const log::Logger& logger, const clienterror::Error& err) {
  if (!err) return {};
  // Refused before it was sent (the cloud's wait is not over): classified.
  if (RetryAfterOf(err) && RefusalOf(err) != Refusal::kNone) return err;
  if (const auto* sdk_error = sdk::kettu::AsSDKError(err)) {
    logger.Warnf("VESKError", log::Error(err));
    auto parsed = ParseSDKError(*sdk_error);
    // A wait is attached only to an error worth retrying; a header that cannot be parsed leaves
    // the classified error without one.
    if (sdk_error->RetryAfter && NeedRetry(parsed)) {
      if (auto wait = ParseRetryAfter(*sdk_error->RetryAfter, ctx.GetClock().Now())) {
        return WithRetryAfter(parsed, *wait);
      }
    }
    return parsed;
  }
  if (err.Is(sdk::kettu::ErrTransport)) {
    logger.Warnf("NetWorkFailed", log::Error(err));
    return ErrNetworkFailed;
  }
  logger.Warnf("UnknownError", log::Error(err));
  return ErrUnkonwn;
}

bool NeedRetry(const clienterror::Error& err) {
  if (!err) return false;
// Each row becomes one test, switched on or off by its own retry flag. Is also matches wrapped
// values.
#define SYLVANE_VESK_OTHER(name, text, retry) \
  if (retry && err.Is(name)) return true;
  SYLVANE_VESK_OTHER_VALUES(SYLVANE_VESK_OTHER)
#undef SYLVANE_VESK_OTHER
#define SYLVANE_VESK_RETRIED(name) \
  if (err.Is(name)) return true;
  SYLVANE_VESK_RETRIED_CODES(SYLVANE_VESK_RETRIED)
#undef SYLVANE_VESK_RETRIED
  return false;
}

Refusal RefusalOf(const clienterror::Error& err) {
  if (!err) return Refusal::kNone;
  // Tested first, so a chain holding values of both kinds counts as flow control. ErrThrottling
  // belongs here even though NeedRetry does not accept it.
  if (err.Is(ErrTooManyRequests) || err.Is(ErrCloudFlowControl) || err.Is(ErrThrottling)) return Refusal::kFlowControl;
  if (err.Is(ErrServiceUnavailable) || err.Is(ErrCloudBusy) || err.Is(ErrServerServiceUnavailable)) {
    return Refusal::kBusy;
  }
  return Refusal::kNone;
}

bool IsTokenRefused(const clienterror::Error& err) {
  return err && (err.Is(ErrAccessTokenInvalid) || err.Is(ErrVESKTokenExpire));
}

namespace {

constexpr std::string_view kRetryAfterKey = "RetryAfter";
constexpr runtime::Duration kLongestRetryAfter = std::chrono::hours(24);

}  // namespace

std::optional<runtime::Duration> RetryAfterOf(const clienterror::Error& err) {
  // The outermost wait wins. Links without client data, without the key or with a detail of
  // another type are passed over.
  for (clienterror::Error e = err; e; e = e.Unwrap()) {
    const auto* c = e.Client();
    if (c == nullptr) continue;
    const auto details = c->OwnDetails();
    auto it = details.find(kRetryAfterKey);
    if (it == details.end()) continue;
    if (const auto* d = std::get_if<std::chrono::nanoseconds>(&it->second.Get())) return *d;
  }
  return std::nullopt;
}

clienterror::Error WithRetryAfter(const clienterror::Error& err, runtime::Duration wait) {
  // Key and value type must stay in step with what RetryAfterOf looks up, or the wait is lost.
  return clienterror::Wrap(err, err, "the cloud asked to wait", kRetryAfterKey, wait);
}

std::optional<runtime::Duration> ParseRetryAfter(std::string_view text, runtime::SysTime now) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // The digits-only test keeps signs and fractions out of the number branch; "-5" goes on to the
  // date parser and gives none.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // A number too big for 64 bits is still a valid, very long wait, so it is capped rather than
    // dropped.
    if (ec == std::errc::result_out_of_range) return kLongestRetryAfter;
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const std::uint64_t cap = std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter).count();
    // Capped while still in whole seconds, before conversion to the finer duration could overflow:
    // "120" gives 120 s, "100000" gives 86400 s.
    return std::chrono::seconds(std::min(seconds, cap));
  }
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, matching the GMT in the text; mktime would shift them by the
  // local zone.
  const auto at = runtime::SysTime(std::chrono::seconds(::timegm(&tm)));
  if (at <= now) return runtime::Duration::zero();
  return std::min<runtime::Duration>(at - now, kLongestRetryAfter);
}

std::size_t ValueCount() {
  std::size_t n = 0;
#define SYLVANE_VESK_COUNT3(a, b, c) ++n;
// Aliases declare no value, so their rows expand to nothing.
#define SYLVANE_VESK_COUNT2(a, b)
  SYLVANE_VESK_CODE_TABLE(SYLVANE_VESK_COUNT3, SYLVANE_VESK_COUNT2)
  SYLVANE_VESK_MESSAGE_TABLE(SYLVANE_VESK_COUNT3)
  SYLVANE_VESK_OTHER_VALUES(SYLVANE_VESK_COUNT3)
#undef SYLVANE_VESK_COUNT3
#undef SYLVANE_VESK_COUNT2
  return n;
}

}  // namespace sylvane::vesk::veskerror
