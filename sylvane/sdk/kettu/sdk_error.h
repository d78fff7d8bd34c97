#pragma once

// SDKError: the error of every service failure (status 400-599, made by the
// gateway) and of the client's own parameter errors. It is an error node, so
// it travels as clienterror::Error; find it with AsSDKError(err) or test
// err.Is(ErrSDK). Fields are set by its creator before it is wrapped into an
// Error; afterwards only the cached text changes, under its own lock, so a
// shared SDKError may be read from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/kettu/json.h"

namespace sylvane::sdk::kettu {

SYLVANE_ERROR_CODE(ErrSDK);

class SDKError final : public clienterror::ErrorNode {
 public:
  std::optional<std::string> Code;
  std::optional<std::int64_t> StatusCode;
  std::optional<std::string> Message;
  std::optional<std::string> Data;  // compact JSON, keys sorted, no HTML escaping
  std::optional<std::string> Stack;
  std::optional<std::string> Description;
  // JSON text of the access-denial details (an object), when given.
  std::optional<std::string> AccessDeniedDetail;
  // The answer's Retry-After header as sent (seconds or an HTTP date).
  std::optional<std::string> RetryAfter;

  // "SDKError:\n   StatusCode: %d\n   Code: %s\n   Message: %s\n   Data: %s\n",
  // made on first use and kept (later field changes do not show).
  std::string Error() const;
  // Replaces the text that Error() returns.
  void SetErrMsg(std::string text);

  std::string Text() const override { return Error(); }
  bool Matches(const clienterror::Error& target) const override { return target == ErrSDK; }

 private:
  mutable std::mutex mu_;
  mutable std::optional<std::string> err_msg_;
};

// Wraps an SDKError into an error value.
inline clienterror::Error ToError(std::shared_ptr<SDKError> e) {
  return clienterror::Error(std::shared_ptr<const clienterror::ErrorNode>(std::move(e)));
}

// From a map: "code" (an integer as its decimal text, or a text),
// "message", "description", "accessDeniedDetail" (an object), "data" (any
// value: its JSON text becomes Data; an object's "statusCode", an integer or
// a decimal text, sets StatusCode) and a top-level "statusCode" (integer or
// decimal text, wins over the one in "data"). Other keys and kinds are
// skipped; never fails.
std::shared_ptr<SDKError> NewSDKError(const Json& map);

// A parameter error of the client: only code and message set.
clienterror::Error NewParameterError(std::string code, std::string message);

// The first SDKError of the error's chain, else null.
const SDKError* AsSDKError(const clienterror::Error& err) noexcept;

}  // namespace sylvane::sdk::kettu
