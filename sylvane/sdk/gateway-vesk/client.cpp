#include "sylvane/sdk/gateway-vesk/client.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sylvane/sdk/kettu/header_names.h"
#include "sylvane/sdk/kettu-utils/services.h"
#include "sylvane/sdk/kettu-utils/utils.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/retry.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "sylvane/sdk/morvellan-array/array.h"
#include "sylvane/sdk/morvellan-map/map.h"
#include "sylvane/sdk/morvellan-signature-util/signature.h"
#include "sylvane/sdk/morvellan-string/string.h"
#include "sylvane/sdk/openapi-util/openapi_util.h"

namespace sylvane::sdk::gateway_vesk {
namespace {

using kettu::Json;

std::string VeskLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string VeskTrim(std::string_view s) {
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string VeskHeader(const StringMap& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second.value_or("");
}

// "%v" of a member: the value's default text, "<nil>" when absent or null.
std::string VeskDefaultText(const Json* v) { return v == nullptr ? std::string("<nil>") : v->DefaultText(); }

// The first member unless it is unset (absent or null), else the second.
const Json* VeskDefaultAny(const Json* first, const Json* second) {
  return (first != nullptr && !first->IsNull()) ? first : second;
}

}  // namespace

std::string Client::GetEndpoint(const std::optional<std::string>& network, const std::optional<std::string>& endpoint) {
  const std::string domain = kServiceDomain;
  std::string result = endpoint && !endpoint->empty() ? *endpoint : "api." + domain;
  if (network && *network == "vpc") {
    result = morvellan_string::Replace(result, "api." + domain, "api-vpc." + domain);
    result = morvellan_string::Replace(result, "admin." + domain, "admin-vpc." + domain);
  }
  return result;
}

clienterror::Error Client::ModifyConfiguration(InterceptorContext& context, AttributeMap&) {
  context.Configuration.Endpoint = GetEndpoint(context.Configuration.Network, context.Configuration.Endpoint);
  return {};
}

clienterror::Error Client::ModifyRequest(InterceptorContext& context, AttributeMap&) {
  auto& req = context.Request;
  const StringMap standard = {
      {"date", kettu_utils::GetDateUTCString()},
      {"host", context.Configuration.Endpoint},
      {"x-vorn-version", req.Version},
      {"x-vorn-action", req.Action},
      {"user-agent", req.UserAgent},
      {"x-vorn-signature-nonce", kettu_utils::GetNonce()},
      {"x-vorn-signature-method", "HMAC-SHA1"},
      {"x-vorn-signature-version", "1.0"},
      {"accept", "application/json"},
  };
  // The caller's headers win over the standard ones whatever their case,
  // under the standard spelling.
  StringMap headers = standard;
  if (req.Headers) {
    for (const auto& [name, value] : *req.Headers) {
      if (!value) continue;
      auto same = std::find_if(standard.begin(), standard.end(),
                               [&](const auto& h) { return kettu::SameHeaderName(h.first, name); });
      kettu::SetHeaderAnyCase(headers, same != standard.end() ? std::string_view(same->first) : std::string_view(name),
                              value);
    }
  }

  const bool has_body = req.Body && !req.Body->IsNull();
  if (req.Stream) {
    auto bytes = kettu_utils::ReadAsBytes(*req.Stream);
    if (!bytes) return bytes.error();
    req.Stream = kettu::StreamOf(std::move(*bytes));
    kettu::SetHeaderAnyCase(headers, "content-type", "application/octet-stream");
  } else if (has_body && req.ReqBodyType && *req.ReqBodyType == "json") {
    std::optional<std::string> text;
    if (const std::string* s = req.Body->AsString()) {
      text = *s;
    } else {
      text = kettu_utils::ToJSONString(req.Body);
    }
    if (!text) return kettu::MakeDecodeError("the request body cannot be written as JSON");
    req.Stream = kettu::StreamOf(std::move(*text));
    kettu::SetHeaderAnyCase(headers, "content-type", "application/json; charset=utf-8");
  } else if (has_body) {
    if (auto map = kettu_utils::AssertAsMap(*req.Body); !map) return map.error();
    req.Stream = kettu::StreamOf(openapi_util::ToForm(*req.Body));
    kettu::SetHeaderAnyCase(headers, "content-type", "application/x-www-form-urlencoded");
  }

  const bool anonymous = req.AuthType && *req.AuthType == "Anonymous";
  if (!anonymous && req.Credential) {
    const auto type = req.Credential->GetType();
    if (type && *type == "bearer") {
      const auto token = req.Credential->GetBearerToken();
      kettu::SetHeaderAnyCase(headers, "x-vorn-bearer-token", token);
      kettu::SetHeaderAnyCase(headers, "Authorization", "Bearer " + token.value_or(""));
    } else {
      SYLVANE_TRY(auto id, req.Credential->GetAccessKeyId());
      SYLVANE_TRY(auto secret, req.Credential->GetAccessKeySecret());
      SYLVANE_TRY(auto token, req.Credential->GetSecurityToken());
      if (token && !token->empty()) kettu::SetHeaderAnyCase(headers, "x-vorn-security-token", *token);
      // The signature covers what goes out: a caller's header of the same
      // name, in another case, is gone before signing.
      std::erase_if(headers, [](const auto& h) { return kettu::SameHeaderName(h.first, "authorization"); });
      kettu::SetHeaderAnyCase(headers, "Authorization",
                              GetAuthorization(req.Pathname, req.Method, req.Query, headers, id, secret));
    }
  }
  req.Headers = std::move(headers);
  return {};
}

clienterror::Error Client::ModifyResponse(InterceptorContext& context, AttributeMap&) {
  if (!context.Response) return {};
  auto& resp = *context.Response;
  const int status = resp.StatusCode.value_or(0);
  if (status >= 400 && status < 600) {
    std::optional<Json> value;
    if (resp.Body) {
      SYLVANE_TRY(value, kettu_utils::ReadAsJSON(*resp.Body));
    }
    // Nothing to decode is no decoding failure of a value: say what came.
    if (!value) return kettu::MakeDecodeError("status " + std::to_string(status) + " with an empty body");
    SYLVANE_TRY(Json::Object fields, kettu_utils::AssertAsMap(*value));
    Json obj(std::move(fields));
    obj["statusCode"] = Json(status);
    const std::string* rid = nullptr;
    if (resp.Headers) {
      auto it = resp.Headers->find("x-ca-request-id");
      if (it != resp.Headers->end() && it->second) rid = &*it->second;
    }
    obj["requestId"] = rid ? Json(*rid) : Json();
    Json::Object error_map;
    error_map.emplace("code", Json(VeskDefaultText(VeskDefaultAny(obj.Find("Code"), obj.Find("code")))));
    error_map.emplace("message", Json(VeskDefaultText(VeskDefaultAny(obj.Find("Message"), obj.Find("message")))));
    error_map.emplace("data", std::move(obj));
    auto sdk_error = kettu::NewSDKError(Json(std::move(error_map)));
    if (resp.Headers) {
      // Header names arrive in lower case; the caller decides what it means.
      auto it = resp.Headers->find("retry-after");
      if (it != resp.Headers->end() && it->second) sdk_error->RetryAfter = *it->second;
    }
    return kettu::ToError(std::move(sdk_error));
  }
  if (!resp.Body) return {};
  if (status == 204) {
    auto drained = kettu_utils::ReadAsString(*resp.Body);
    return drained ? clienterror::Error() : drained.error();
  }
  const std::string body_type = context.Request.BodyType.value_or("");
  if (body_type == "binary") {
    resp.DeserializedBody = resp.Body;
    return {};
  }
  if (body_type == "byte") {
    SYLVANE_TRY(std::string bytes, kettu_utils::ReadAsBytes(*resp.Body));
    resp.DeserializedBody = gateway_spi::Bytes{std::move(bytes)};
  } else if (body_type == "json" || body_type == "array") {
    SYLVANE_TRY(std::optional<Json> parsed, kettu_utils::ReadAsJSON(*resp.Body));
    if (parsed) {
      resp.DeserializedBody = std::move(*parsed);
    } else {
      resp.DeserializedBody = std::monostate{};
    }
  } else {
    SYLVANE_TRY(std::string text, kettu_utils::ReadAsString(*resp.Body));
    resp.DeserializedBody = std::move(text);
  }
  return {};
}

std::string Client::BuildCanonicalizedResource(const std::optional<std::string>& pathname,
                                               const std::optional<StringMap>& query) {
  std::string resource = pathname.value_or("");
  if (!query) return resource;
  const auto keys = morvellan_array::AscSort(morvellan_map::KeySet(query));
  if (!keys) return resource;
  char separator = '?';
  for (const auto& key : *keys) {
    resource += separator + key;
    auto it = query->find(key);
    if (it != query->end() && it->second && !it->second->empty()) resource += "=" + *it->second;
    separator = '&';
  }
  return resource;
}

std::vector<std::string> Client::GetSignedHeaders(const StringMap& headers) {
  std::string joined;
  bool any = false;
  for (const auto& [key, value] : headers) {  // byte order of the key as given
    const std::string lower = VeskLower(key);
    if (!lower.starts_with("x-vorn-")) continue;
    // A name already among the retained ones (another letter case) is dropped.
    if (any && morvellan_string::Contains(joined, lower)) continue;
    if (any) joined += ";";
    joined += lower;
    any = true;
  }
  return morvellan_string::Split(joined, ";");
}

std::string Client::BuildCanonicalizedHeaders(const StringMap& headers) {
  std::string out;
  for (const char* fixed : {"accept", "content-md5", "content-type", "date"}) {
    out += VeskHeader(headers, fixed) + "\n";
  }
  for (const auto& name : GetSignedHeaders(headers)) out += name + ":" + VeskTrim(VeskHeader(headers, name)) + "\n";
  return out;
}

std::string Client::GetSignature(const std::optional<std::string>& pathname, const std::optional<std::string>& method,
                                 const std::optional<StringMap>& query, const StringMap& headers,
                                 const std::optional<std::string>& access_key_secret) {
  const std::string string_to_sign =
      method.value_or("") + "\n" + BuildCanonicalizedHeaders(headers) + BuildCanonicalizedResource(pathname, query);
  return openapi_util::Base64Encode(
      morvellan_signature_util::HmacSHA1SignByBytes(string_to_sign, access_key_secret.value_or("")));
}

std::string Client::GetAuthorization(const std::optional<std::string>& pathname,
                                     const std::optional<std::string>& method, const std::optional<StringMap>& query,
                                     const StringMap& headers, const std::optional<std::string>& access_key_id,
                                     const std::optional<std::string>& access_key_secret) {
  return "vorn " + access_key_id.value_or("") + ":" + GetSignature(pathname, method, query, headers, access_key_secret);
}

}  // namespace sylvane::sdk::gateway_vesk
