/*
 * Builds SDKError values from a service's JSON map or from a client-side code and message, and
 * finds them again inside a wrapped error. NewSDKError fills the fields before the node is shared;
 * Error() then formats them on first use and keeps that text, which SetErrMsg can replace under
 * the same lock.
 */
#include "sylvane/sdk/kettu/sdk_error.h"

#include <fmt/format.h>

namespace sylvane::sdk::kettu {
namespace {

// At most 18 digits are accepted, so n * 10 plus a digit cannot overflow 64 bits. "-12" gives -12,
// while "", "+" and "x5" give nullopt.
std::optional<std::int64_t> SdkErrorStatusOf(const Json& v) {
  if (v.IsNumber()) return v.Int64();
  if (const std::string* s = v.AsString()) {
    const std::string_view t = *s;
    std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    if (i == t.size() || t.size() - i > 18) return std::nullopt;
    std::int64_t n = 0;
    for (std::size_t k = i; k < t.size(); ++k) {
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
      n = n * 10 + (t[k] - '0');
    }
    return t[0] == '-' ? -n : n;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<SDKError> NewSDKError(const Json& map) {
  auto e = std::make_shared<SDKError>();
  if (const Json* code = map.Find("code")) {
    if (code->IsString()) {
      e->Code = *code->AsString();
    } else if (auto n = code->Int64()) {
      // 404 becomes "404"; integers above the signed range fall to the unsigned branch, and 1.5
      // leaves Code unset.
      e->Code = std::to_string(*n);
    } else if (auto u = code->Uint64()) {
      e->Code = std::to_string(*u);
    }
  }
  if (const Json* m = map.Find("message"); m && m->IsString()) e->Message = *m->AsString();
  if (const Json* d = map.Find("description"); d && d->IsString()) e->Description = *d->AsString();
  if (const Json* a = map.Find("accessDeniedDetail"); a && a->IsObject()) {
    e->AccessDeniedDetail = WriteJson(*a, {.escape_html = false, .indent = 0});
  }
  if (const Json* data = map.Find("data"); data && !data->IsNull()) {
    if (data->IsObject()) {
      if (const Json* sc = data->Find("statusCode")) {
        if (auto n = SdkErrorStatusOf(*sc)) e->StatusCode = n;
      }
    }
    e->Data = WriteJson(*data, {.escape_html = false, .indent = 0});
  }
  // Read after "data" so that it wins; an unreadable value here keeps the status already found
  // there.
  if (const Json* sc = map.Find("statusCode")) {
    if (auto n = SdkErrorStatusOf(*sc)) e->StatusCode = n;
  }
  return e;
}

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
  // Walks from the outermost error inwards. The returned pointer owns nothing, so the caller must
  // keep the chain alive.
  for (clienterror::Error cur = err; cur; cur = cur.Unwrap()) {
    if (const auto* e = dynamic_cast<const SDKError*>(cur.Node())) return e;
  }
  return nullptr;
}

}  // namespace sylvane::sdk::kettu
