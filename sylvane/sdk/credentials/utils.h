#pragma once

// Helpers of the credential kinds' token requests: the signature nonce,
// HMAC-SHA1 and RSA signatures, the time stamp, form encoding, and the
// request and response records of one token request. Pure apart from the
// random source and the clock; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"

namespace sylvane::sdk::credentials {

using TextMap = std::map<std::string, std::string>;

// 32 lower-hex digits: MD5 of 16 random bytes and 16 random letters, with
// version nibble 2 and variant bits 10.
std::string GetUUID();
// Base64 of HMAC-SHA1(secret, source).
std::string ShaHmac1(std::string_view source, std::string_view secret);
// Base64 of the RSA PKCS#1 v1.5 SHA-256 signature; the secret is the Base64
// of a PKCS#8 DER RSA key (line feeds skipped). Fails for anything else.
clienterror::Result<std::string> Sha256WithRsa(std::string_view source, std::string_view secret);
// "YYYY-MM-DDThh:mm:ssZ", UTC.
std::string GetTimeInFormatISO8601(const runtime::Clock& clock);
std::string GetTimeInFormatISO8601();
// Sorted form encoding ("a=1&b=x+y"); "" for an empty map.
std::string GetURLFormedMap(const TextMap& map);

struct CommonRequest {
  std::string Scheme;
  std::string Method;
  std::string Domain;
  std::string URL;
  TextMap QueryParams;
  TextMap BodyParams;
  TextMap Headers;

  // lower(Scheme) "://" Domain "/?" form(QueryParams)
  std::string BuildURL() const;
  // Method "&%2F&" formEscape(fixed(form(Query + Body)))
  std::string BuildStringToSign() const;
};

struct CommonResponse {
  int StatusCode = 0;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
  std::string BodyText;
};

}  // namespace sylvane::sdk::credentials
