#include "sylvane/sdk/kettu/sdk_error.h"

#include <fmt/format.h>

namespace sylvane::sdk::kettu {

std::string SDKError::Error() const {
  std::lock_guard lock(mu_);
  if (!err_msg_) {
    err_msg_ = fmt::format("SDKError:\n   StatusCode: {}\n   Code: {}\n   Message: {}\n   Data: {}\n",
                           StatusCode.value_or(0), Code.value_or(""), Message.value_or(""), Data.value_or(""));
  }
  return *err_msg_;
}

void SDKError::SetErrMsg(std::string text) {
  std::lock_guard lock(mu_);
  err_msg_ = std::move(text);
}

clienterror::Error NewParameterError(std::string code, std::string message) {
  auto e = std::make_shared<SDKError>();
  e->Code = std::move(code);
  e->Message = std::move(message);
  return ToError(std::move(e));
}

const SDKError* AsSDKError(const clienterror::Error& err) noexcept {
  for (clienterror::Error cur = err; cur; cur = cur.Unwrap()) {
    if (const auto* e = dynamic_cast<const SDKError*>(cur.Node())) return e;
  }
  return nullptr;
}

}  // namespace sylvane::sdk::kettu
