#pragma once

// Request signatures of the log service. Both signers add their digest and
// "Authorization" to the header map; header names are matched without regard
// to case. Pure functions of their inputs; any thread.
//
// Version 1 (HMAC-SHA1, Base64), over the lines
//   method \n Content-MD5 \n Content-Type \n Date \n
//   then "name:value\n" for each "x-log-"/"x-vorn-" header (names lower
//   case, sorted, values trimmed), then the path and, when there is a query,
//   "?" and its "k=v" pairs as sent, sorted by key then value, joined by "&".
//   Content-MD5 is the body's MD5 in upper-case hex (absent without a body);
//   "x-log-signaturemethod" = "hmac-sha1" is set before the header lines.
//   Authorization: "LOG " + key id + ":" + signature.
// Version 4 (HMAC-SHA256, lower-case hex). "Host" becomes the bare host (no
// scheme), "x-log-content-sha256" the body's SHA-256 in lower-case hex. The
// canonical request is
//   method \n path \n sorted query (as above) \n
//   "name:value\n" for content-type, host and every "x-log-"/"x-vorn-" header,
//   sorted \n their names joined by ";" \n the content hash;
// the string to sign "TOLK4-HMAC-SHA256\n" + x-log-date + "\n" + scope + "\n"
// + hex SHA-256 of the canonical request, scope = day "/" region "/tolk/tolk_request";
// the key HMAC chain "tolk4" + secret -> day -> region -> "tolk" -> "tolk_request".
//   Authorization: "TOLK4-HMAC-SHA256 Credential=" + id + "/" + scope +
//   ",Signature=" + signature.

#include <map>
#include <string>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::sdk::tolk {

using HeaderMap = std::map<std::string, std::string>;

class SignerV1 {
 public:
  SignerV1(std::string key_id, std::string key_secret) : id_(std::move(key_id)), secret_(std::move(key_secret)) {}
  // Fails when "Date" is missing.
  clienterror::Error Sign(const std::string& method, const std::string& path_and_query, HeaderMap& headers,
                          const std::string& body) const;

 private:
  std::string id_;
  std::string secret_;
};

class SignerV4 {
 public:
  SignerV4(std::string key_id, std::string key_secret, std::string region)
      : id_(std::move(key_id)), secret_(std::move(key_secret)), region_(std::move(region)) {}
  // Fails when "x-log-date" is missing or the region is empty.
  clienterror::Error Sign(const std::string& method, const std::string& path_and_query, HeaderMap& headers,
                          const std::string& body) const;

 private:
  std::string id_;
  std::string secret_;
  std::string region_;
};

// The value of a header by case-insensitive name; null when absent.
const std::string* FindHeader(const HeaderMap& headers, std::string_view name);
// Sets a header, replacing any entry of the same name in another case.
void SetHeader(HeaderMap& headers, const std::string& name, std::string value);

}  // namespace sylvane::sdk::tolk
