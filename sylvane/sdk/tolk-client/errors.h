#pragma once

// Errors of the log-service client. `Error` is the service's refusal (and,
// with HTTP code -1, the client's own error); `BadResponseError` a reply that
// could not be read as one. Both travel inside clienterror::Error values and
// are found again with AsServiceError / AsBadResponse. Immutable; any thread.
//
//   auto r = project.Request(...);
//   if (const auto* e = tolk::AsServiceError(r.error())) use(e->HTTPCode);

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::sdk::tolk {

// Writes text as a JSON string the way the service's own encoder does:
// "<", ">", "&", U+2028 and U+2029 escaped.
void AppendJson(std::string& out, std::string_view text);

class Error final : public clienterror::ErrorNode {
 public:
  std::int32_t HTTPCode = 0;
  std::string Code;
  std::string Message;
  std::string RequestID;
  // The failure a client error was made from (a transport failure, say), so
  // that err.Is(...) still finds it; absent for the service's own errors.
  clienterror::Error Wrapped;

  // The record as JSON indented by four blanks, keys in declared order.
  std::string Text() const override;
  clienterror::Error Cause() const override { return Wrapped; }
};

// A reply whose body is not the service's error object (or could not be read).
class BadResponseError final : public clienterror::ErrorNode {
 public:
  std::string RespBody;
  std::map<std::string, std::vector<std::string>> RespHeader;
  int HTTPCode = 0;

  std::string Text() const override;
};

clienterror::Error MakeError(int http_code, std::string code, std::string message, std::string request_id = "");
clienterror::Error MakeBadResponse(std::string body, std::map<std::string, std::vector<std::string>> headers,
                                   int http_code);

// The Error record when `err` is one itself (no unwrapping), else null.
const Error* AsServiceError(const clienterror::Error& err);
const BadResponseError* AsBadResponse(const clienterror::Error& err);

// No error gives none; an Error is returned unchanged; anything else becomes
// an Error with HTTP code -1, code "ClientError" and the error's text, with
// the error as its cause.
clienterror::Error NewClientError(const clienterror::Error& err);
// A client error with this message.
clienterror::Error NewClientError(std::string message);

// The message of a deadline that ended a retried call.
inline constexpr std::string_view kDeadlineText = "context deadline exceeded";

}  // namespace sylvane::sdk::tolk
