#include "sylvane/sdk/credentials/utils.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>

#include "sylvane/sdk/kettu/logger.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/morvellan-string/string.h"
#include "sylvane/sdk/openapi-util/openapi_util.h"

namespace sylvane::sdk::credentials {

std::string GetUUID() {
  unsigned char input[32];
  if (RAND_bytes(input, 16) != 1) {
    // The letters below still make the nonce unique enough for one request.
    std::random_device rd;
    for (int i = 0; i < 16; ++i) input[i] = static_cast<unsigned char>(rd());
  }
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 51);
  for (int i = 16; i < 32; ++i) input[i] = static_cast<unsigned char>(kLetters[pick(engine)]);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input, sizeof(input), md, &len, EVP_md5(), nullptr);
  md[6] = static_cast<unsigned char>((md[6] & 0x0f) | 0x20);
  md[8] = static_cast<unsigned char>((md[8] & 0x3f) | 0x80);
  return openapi_util::HexEncode(std::string_view(reinterpret_cast<const char*>(md), 16));
}

std::string ShaHmac1(std::string_view source, std::string_view secret) {
  return openapi_util::GetROASignature(source, secret);
}

clienterror::Result<std::string> Sha256WithRsa(std::string_view source, std::string_view secret) {
  std::string body;
  for (char c : secret) {
    if (c != '\n' && c != '\r') body.push_back(c);
  }
  if (!openapi_util::Base64Decode(body)) {
    return std::unexpected(clienterror::Plain("the private key is not Base64"));
  }
  const std::string sig = openapi_util::RsaSign(source, body);
  if (sig.empty()) return std::unexpected(clienterror::Plain("the private key is not a PKCS#8 RSA key"));
  return openapi_util::Base64Encode(sig);
}

std::string GetTimeInFormatISO8601(const runtime::Clock& clock) { return kettu::UtcIsoText(clock.Now()); }
std::string GetTimeInFormatISO8601() { return GetTimeInFormatISO8601(*runtime::SystemClock()); }

std::string GetURLFormedMap(const TextMap& map) {
  std::string out;
  for (const auto& [k, v] : map) {
    if (!out.empty()) out.push_back('&');
    out += kettu::FormEscape(k) + "=" + kettu::FormEscape(v);
  }
  return out;
}

std::string CommonRequest::BuildURL() const {
  std::string scheme = Scheme;
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + Domain + "/?" + GetURLFormedMap(QueryParams);
}

std::string CommonRequest::BuildStringToSign() const {
  TextMap merged = QueryParams;
  for (const auto& [k, v] : BodyParams) merged[k] = v;
  using morvellan_string::Replace;
  const std::string fixed = Replace(Replace(Replace(GetURLFormedMap(merged), "+", "%20"), "*", "%2A"), "%7E", "~");
  return Method + "&%2F&" + kettu::FormEscape(fixed);
}

}  // namespace sylvane::sdk::credentials
