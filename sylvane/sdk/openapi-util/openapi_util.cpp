#include "sylvane/sdk/openapi-util/openapi_util.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sylvane/sdk/kettu/logger.h"
#include "sylvane/sdk/morvellan-string/string.h"

namespace sylvane::sdk::openapi_util {
namespace {

using morvellan_string::Replace;

std::string OpenapiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string OpenapiHeader(const StringMap& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second.value_or("");
}

// "+" -> "%20", "*" -> "%2A", "%7E" -> "~", in this order.
std::string OpenapiPercentFix(std::string_view s) {
  return Replace(Replace(Replace(s, "+", "%20"), "*", "%2A"), "%7E", "~");
}

std::string OpenapiTrimSpace(std::string_view s) {
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string OpenapiDigest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) {
    ERR_clear_error();
    return "";
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string OpenapiHmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    ERR_clear_error();
    return "";
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

struct OpenapiPkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct OpenapiP8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct OpenapiMdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The DER bytes of the first PEM block whose body decodes, after marker
// lines of the RSA label were added where missing.
std::optional<std::string> OpenapiFirstPemBlock(std::string_view key) {
  static constexpr std::string_view kBegin = "-----BEGIN RSA PRIVATE KEY-----";
  static constexpr std::string_view kEnd = "-----END RSA PRIVATE KEY-----";
  std::string text(key);
  if (!text.starts_with(std::string(kBegin) + "\n")) text = std::string(kBegin) + "\n" + text;
  if (!text.ends_with("\n" + std::string(kEnd))) text += "\n" + std::string(kEnd);
  std::size_t from = 0;
  for (;;) {
    const auto begin = text.find("-----BEGIN ", from);
    if (begin == std::string::npos) return std::nullopt;
    const auto label_end = text.find("-----", begin + 11);
    if (label_end == std::string::npos) return std::nullopt;
    const std::string label = text.substr(begin + 11, label_end - (begin + 11));
    const auto body_start = text.find('\n', label_end);
    from = begin + 11;
    if (body_start == std::string::npos) continue;
    const std::string end_line = "-----END " + label + "-----";
    const auto end = text.find(end_line, body_start);
    if (end == std::string::npos) continue;
    std::string body;
    for (char c : std::string_view(text).substr(body_start, end - body_start)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    }
    if (auto der = Base64Decode(body)) return der;
  }
}

// Flattening of one value under a key.
void OpenapiFlatten(const Json& value, StringMap& out, const std::string& key);

void OpenapiFlattenMap(const Json& value, StringMap& out, const std::string& key) {
  for (const auto& [name, member] : *value.AsObject()) {
    OpenapiFlatten(member, out, key.empty() ? name : key + "." + name);
  }
}

void OpenapiFlatten(const Json& value, StringMap& out, const std::string& key) {
  if (value.IsNull()) return;
  if (const Json::Array* list = value.AsArray()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string element_key = key + "." + std::to_string(i + 1);
      const Json& element = (*list)[i];
      if (element.IsObject()) {
        OpenapiFlattenMap(element, out, element_key);
      } else {
        out[element_key] = element.DefaultText();
      }
    }
    return;
  }
  if (value.IsObject()) {
    OpenapiFlattenMap(value, out, key);
    return;
  }
  out[key] = value.DefaultText();
}

}  // namespace

std::string GetStringToSign(const kettu::Request& request) {
  std::string resource = request.Pathname.value_or("");
  if (!request.Query.empty()) {
    std::string q;
    for (const auto& [name, value] : request.Query) {
      q += "&" + name;
      if (value && !value->empty()) q += "=" + *value;
    }
    const auto first = q.find_first_not_of('&');
    if (first != std::string::npos) resource += "?" + q.substr(first);
  }
  std::map<std::string, std::string> vorn;
  for (const auto& [name, value] : request.Headers) {
    std::string lower = OpenapiLower(name);
    if (lower.starts_with("x-vorn-")) vorn[std::move(lower)] = value.value_or("");
  }
  std::string s = request.Method.value_or("") + "\n" + OpenapiHeader(request.Headers, "accept") + "\n" +
                  OpenapiHeader(request.Headers, "content-md5") + "\n" +
                  OpenapiHeader(request.Headers, "content-type") + "\n" + OpenapiHeader(request.Headers, "date") + "\n";
  for (const auto& [name, value] : vorn) s += name + ":" + value + "\n";
  return s + resource;
}

std::string GetROASignature(std::string_view string_to_sign, std::string_view secret) {
  return Base64Encode(OpenapiHmac(EVP_sha1(), secret, string_to_sign));
}

std::string BuildRpcStringToSign(const StringMap& signed_params, std::string_view method) {
  const std::string canonical = OpenapiPercentFix(kettu::FormEncode(signed_params));
  return std::string(method) + "&%2F&" + kettu::FormEscape(canonical);
}

std::string GetRPCSignature(const StringMap& signed_params, std::string_view method, std::string_view secret) {
  return Base64Encode(OpenapiHmac(EVP_sha1(), std::string(secret) + "&", BuildRpcStringToSign(signed_params, method)));
}

std::string BuildCanonicalRequest(const kettu::Request& request, std::string_view hashed_payload,
                                  std::string* signed_headers) {
  std::string uri = request.Pathname.value_or("");
  if (uri.empty()) uri = "/";
  uri = OpenapiPercentFix(uri);
  std::string query;
  for (const auto& [name, value] : request.Query) {
    query += "&" + name + "=" + kettu::FormEscape(value.value_or(""));
  }
  query = OpenapiPercentFix(query);
  const auto first = query.find_first_not_of('&');
  query = first == std::string::npos ? std::string() : query.substr(first);

  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, value] : request.Headers) {
    std::string lower = OpenapiLower(name);
    if (lower.starts_with("x-vorn-") || lower == "host" || lower == "content-type") {
      headers[std::move(lower)].push_back(OpenapiTrimSpace(value.value_or("")));
    }
  }
  std::string block;
  std::string names;
  for (auto& [name, values] : headers) {
    std::sort(values.begin(), values.end());
    block += name + ":";
    for (std::size_t i = 0; i < values.size(); ++i) block += (i ? "," : "") + values[i];
    block += "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  if (signed_headers) *signed_headers = names;
  return request.Method.value_or("") + "\n" + uri + "\n" + query + "\n" + block + "\n" + names + "\n" +
         std::string(hashed_payload);
}

std::string GetAuthorization(const kettu::Request& request, std::string_view algorithm, std::string_view hashed_payload,
                             std::string_view access_key_id, std::string_view access_key_secret) {
  std::string signed_headers;
  const std::string canonical = BuildCanonicalRequest(request, hashed_payload, &signed_headers);
  const std::string string_to_sign = std::string(algorithm) + "\n" + HexEncode(Hash(canonical, algorithm));
  const std::string signature = HexEncode(SignatureMethod(access_key_secret, string_to_sign, algorithm));
  return std::string(algorithm) + " Credential=" + std::string(access_key_id) + ",SignedHeaders=" + signed_headers +
         ",Signature=" + signature;
}

std::string Hash(std::string_view bytes, std::string_view algorithm) {
  if (algorithm == "VORN3-HMAC-SHA256" || algorithm == "VORN3-RSA-SHA256") return OpenapiDigest(EVP_sha256(), bytes);
  if (algorithm == "VORN3-HMAC-SM3") return OpenapiDigest(EVP_sm3(), bytes);
  return "";
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string SignatureMethod(std::string_view secret, std::string_view string_to_sign, std::string_view algorithm) {
  if (algorithm == "VORN3-HMAC-SHA256") return OpenapiHmac(EVP_sha256(), secret, string_to_sign);
  if (algorithm == "VORN3-HMAC-SM3") return OpenapiHmac(EVP_sm3(), secret, string_to_sign);
  if (algorithm == "VORN3-RSA-SHA256") return RsaSign(string_to_sign, secret);
  return "";
}

std::string RsaSign(std::string_view text, std::string_view private_key) {
  const auto der = OpenapiFirstPemBlock(private_key);
  if (!der) return "";
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenapiP8Deleter> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
  if (!p8) {
    ERR_clear_error();
    return "";
  }
  std::unique_ptr<EVP_PKEY, OpenapiPkeyDeleter> key(EVP_PKCS82PKEY(p8.get()));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return "";
  }
  std::unique_ptr<EVP_MD_CTX, OpenapiMdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    ERR_clear_error();
    return "";
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    ERR_clear_error();
    return "";
  }
  sig.resize(len);
  return sig;
}

std::string GetTimestamp(const runtime::Clock& clock) { return kettu::UtcIsoText(clock.Now()); }
std::string GetTimestamp() { return GetTimestamp(*runtime::SystemClock()); }

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool alpha = std::isalnum(c) || c == '+' || c == '/';
    const bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

StringMap Query(const Json& value) {
  StringMap out;
  if (!value.IsObject()) return out;
  for (const auto& [name, member] : *value.AsObject()) OpenapiFlatten(member, out, name);
  return out;
}

std::string ToForm(const Json& value) { return kettu::FormEncode(Query(value)); }

std::string ArrayToStringWithSpecifiedStyle(const std::optional<Json>& value, std::string_view prefix,
                                            std::string_view style) {
  if (!value || value->IsNull()) return "";
  if (style == "repeatList") {
    Json::Object holder;
    holder.emplace(std::string(prefix), *value);
    std::string out;
    for (const auto& [name, v] : Query(Json(std::move(holder)))) {
      if (!out.empty()) out += "&&";
      out += name + "=" + v.value_or("");
    }
    return out;
  }
  if (style == "simple" || style == "spaceDelimited" || style == "pipeDelimited") {
    const Json::Array* list = value->AsArray();
    if (list == nullptr) return "";
    const std::string sep = style == "simple" ? "," : style == "spaceDelimited" ? " " : "|";
    std::string out;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += sep;
      const Json& element = (*list)[i];
      if (const std::string* s = element.AsString()) {
        out += *s;
      } else {
        out += kettu::WriteJson(element, {.escape_html = true, .indent = 0}).value_or("");
      }
    }
    return out;
  }
  if (style == "json") return kettu::WriteJson(*value, {.escape_html = true, .indent = 0}).value_or("");
  return "";
}

std::optional<Json> ParseToMap(const std::optional<Json>& value) {
  if (!value || !value->IsObject()) return std::nullopt;
  return value;
}

void ConvertRecord(const kettu::RecordInfo& source_info, const void* source, const kettu::RecordInfo& target_info,
                   void* target, ConvertProbe fits) {
  Json::Object all;
  for (const kettu::FieldInfo& f : source_info.fields) {
    if (f.kind == kettu::FieldKind::kOpaque) continue;
    // The field alone, written as a body writes a set field (an empty list
    // stays []); nothing when it is absent.
    const kettu::RecordInfo one{source_info.name, std::span<const kettu::FieldInfo>(&f, 1), {}};
    std::optional<Json> body = kettu::RecordBody(one, source);
    if (!body) return;
    Json::Object* members = body->AsObject();
    auto it = members->find(f.key);
    all.insert_or_assign(f.key, it == members->end() ? Json() : std::move(it->second));
  }
  // Through JSON text, so the target sees what a reader of that text would.
  std::optional<std::string> text = WriteJson(Json(std::move(all)));
  if (!text) return;
  clienterror::Result<Json> parsed = kettu::ParseJson(*text);
  if (!parsed || !parsed->IsObject()) return;
  for (auto& [key, value] : *parsed->AsObject()) {
    Json member(Json::Object{{key, std::move(value)}});
    // A member that would fail part-way is skipped whole, so its field keeps
    // its old value rather than a half-decoded one.
    if (!fits(target_info, member)) continue;
    (void)kettu::RecordDecodeMove(target_info, member, target);
  }
}

}  // namespace sylvane::sdk::openapi_util
