#pragma once

// Error kinds of the drive API client's lower layers, so the drive facade can
// tell them apart without parsing texts:
//   err.Is(ErrTransport)  any failure to get an answer (covers the three below)
//   err.Is(ErrNoResponse) connecting, TLS, proxy or sending failed
//   err.Is(ErrBodyRead)   the answer started but its body could not be read
//   err.Is(ErrTimeout)    a time-out expired (connect or whole exchange)
//   err.Is(ErrDecode)     a body that should be JSON (or a map) is not
// Service failures are SDKError values (sdk_error.h), never these.
// Errors are immutable values and may cross threads.

#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::sdk::kettu {

SYLVANE_ERROR_CODE(ErrTransport);
SYLVANE_ERROR_CODE(ErrNoResponse);
SYLVANE_ERROR_CODE(ErrBodyRead);
SYLVANE_ERROR_CODE(ErrTimeout);
SYLVANE_ERROR_CODE(ErrDecode);
// A request that cannot be formed (bad method, URL or header); nothing sent.
SYLVANE_ERROR_CODE(ErrBadRequest);

enum class TransportFailure { kNoResponse, kBodyRead, kTimeout };

// The HTTP layer's failure: its text names the method and the URL (without
// query) and the cause, and says "timeout" for a time-out. It matches
// ErrTransport and the code of its kind.
class TransportError final : public clienterror::ErrorNode {
 public:
  TransportError(TransportFailure kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  bool Matches(const clienterror::Error& target) const override;
  TransportFailure Kind() const noexcept { return kind_; }

 private:
  TransportFailure kind_;
  std::string text_;
};

clienterror::Error MakeTransportError(TransportFailure kind, std::string text);

// A decoding failure (not JSON, not an object, ...); matches ErrDecode.
clienterror::Error MakeDecodeError(std::string text);

// A request that could not be formed; matches ErrBadRequest.
clienterror::Error MakeBadRequestError(std::string text);

}  // namespace sylvane::sdk::kettu
