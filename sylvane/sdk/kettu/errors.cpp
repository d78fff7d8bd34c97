/*
 * Builds the error values of the lower layers and decides which codes each one matches. A
 * TransportError matches by its kind, while decoding and bad-request errors share one node class
 * that carries its single code.
 */
#include "sylvane/sdk/kettu/errors.h"

#include <memory>

namespace sylvane::sdk::kettu {
namespace {

// A plain text error that also matches one code.
class KettuCodedError final : public clienterror::ErrorNode {
 public:
  KettuCodedError(const clienterror::Error& code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  bool Matches(const clienterror::Error& target) const override { return target == code_; }

 private:
  clienterror::Error code_;
  std::string text_;
};

}  // namespace

bool TransportError::Matches(const clienterror::Error& target) const {
  // The general code matches whatever the kind is. A kTimeout error thus matches ErrTransport and
  // ErrTimeout, but not ErrNoResponse or ErrBodyRead.
  if (target == ErrTransport) return true;
  switch (kind_) {
    case TransportFailure::kNoResponse:
      return target == ErrNoResponse;
    case TransportFailure::kBodyRead:
      return target == ErrBodyRead;
    case TransportFailure::kTimeout:
      return target == ErrTimeout;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return false;
}

clienterror::Error MakeTransportError(TransportFailure kind, std::string text) {
  return clienterror::Error(std::make_shared<const TransportError>(kind, std::move(text)));
}

clienterror::Error MakeDecodeError(std::string text) {
  return clienterror::Error(std::make_shared<const KettuCodedError>(ErrDecode, std::move(text)));
}

clienterror::Error MakeBadRequestError(std::string text) {
  return clienterror::Error(std::make_shared<const KettuCodedError>(ErrBadRequest, std::move(text)));
}

}  // namespace sylvane::sdk::kettu
