/*
 * Turns one request (method, path with query, headers, body) into signature headers written back
 * to the caller's header map. Both signers check the date header, hash the body, set the headers
 * that must themselves be signed, gather the signed headers into a sorted map, then build the text
 * and store its HMAC as Authorization. Sign once the signed parts of the request are final, since
 * a later change to them no longer matches the signature.
 */
#include "sylvane/sdk/tolk-client/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace sylvane::sdk::tolk {
namespace {

std::string SignerLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string SignerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Returns the raw digest, not text: 16 bytes for MD5, 32 for SHA-256. The length is passed
// explicitly because a digest can contain zero bytes.
std::string SignerDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string SignerHmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string SignerHex(std::string_view raw, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string SignerBase64(std::string_view raw) {
  // Four characters for each started group of three bytes: a 20-byte SHA-1 MAC gives 4 * (22 / 3)
  // = 28. EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Path and the query's pairs sorted (key, then value), as sent.
std::pair<std::string, std::string> SignerSplit(const std::string& path_and_query) {
  const auto q = path_and_query.find('?');
  if (q == std::string::npos) return {path_and_query, ""};
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest = std::string_view(path_and_query).substr(q + 1);
  // Nothing is decoded or escaped again, and empty items are skipped. A key without "=" gains one:
  // "b=2&&a" ends up as "a=&b=2".
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    const auto eq = item.find('=');
    if (!item.empty()) {
      pairs.emplace_back(std::string(item.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  std::sort(pairs.begin(), pairs.end());
  std::string query;
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query.push_back('&');
    query += k + "=" + v;
  }
  return {path_and_query.substr(0, q), query};
}

bool SignerIsLogHeader(const std::string& lower) { return lower.starts_with("x-log-") || lower.starts_with("x-vorn-"); }

}  // namespace

// Compares entry by entry because the map orders its keys with regard to case, so a direct lookup
// would miss other spellings. The result points into the map and is invalid once SetHeader
// replaces that entry.
const std::string* FindHeader(const HeaderMap& headers, std::string_view name) {
  const std::string want = SignerLower(name);
  for (const auto& [k, v] : headers) {
    if (SignerLower(k) == want) return &v;
  }
  return nullptr;
}

void SetHeader(HeaderMap& headers, const std::string& name, std::string value) {
  const std::string want = SignerLower(name);
  for (auto it = headers.begin(); it != headers.end();) {
    it = SignerLower(it->first) == want ? headers.erase(it) : std::next(it);
  }
  headers[name] = std::move(value);
}

clienterror::Error SignerV1::Sign(const std::string& method, const std::string& path_and_query, HeaderMap& headers,
                                  const std::string& body) const {
  // Stays usable through the SetHeader calls below: std::map keeps pointers to other entries
  // valid, and none of those calls replaces Date.
  const std::string* date = FindHeader(headers, "Date");
  if (date == nullptr) return clienterror::Plain("Can't find 'Date' header");
  std::string md5;
  if (!body.empty()) {
    md5 = SignerHex(SignerDigest(EVP_md5(), body), true);
    SetHeader(headers, "Content-MD5", md5);
  }
  // Must precede the loop below, as its x-log- prefix makes it part of the signed text.
  SetHeader(headers, "x-log-signaturemethod", "hmac-sha1");
  const std::string* ctype = FindHeader(headers, "Content-Type");
  std::string text = method + "\n" + md5 + "\n" + (ctype ? *ctype : "") + "\n" + *date + "\n";
  // Sorting by the lower-case name needs a second map: in headers, "X-Log-B" comes before
  // "x-log-a". Names that differ just in case collapse to one line, with the value met last.
  std::map<std::string, std::string> canon;
  for (const auto& [k, v] : headers) {
    const std::string lower = SignerLower(k);
    if (SignerIsLogHeader(lower)) canon[lower] = SignerTrim(v);
  }
  for (const auto& [k, v] : canon) text += k + ":" + v + "\n";
  const auto [path, query] = SignerSplit(path_and_query);
  text += path;
  if (!query.empty()) text += "?" + query;
  SetHeader(headers, "Authorization", "LOG " + id_ + ":" + SignerBase64(SignerHmac(EVP_sha1(), secret_, text)));
  return {};
}

clienterror::Error SignerV4::Sign(const std::string& method, const std::string& path_and_query, HeaderMap& headers,
                                  const std::string& body) const {
  if (region_.empty()) return clienterror::Plain("signature v4 needs a region");
  const std::string* date_p = FindHeader(headers, "x-log-date");
  // The first eight characters become the day in the scope and the key chain, so a shorter value
  // is refused too.
  if (date_p == nullptr || date_p->size() < 8) return clienterror::Plain("Can't find 'x-log-date' header");
  const std::string date = *date_p;
  if (const std::string* host = FindHeader(headers, "Host")) {
    std::string bare = *host;
    // The scheme goes first; otherwise the search for a slash would stop inside "://" and keep the
    // scheme instead of the host.
    if (const auto p = bare.find("://"); p != std::string::npos) bare.erase(0, p + 3);
    if (const auto slash = bare.find('/'); slash != std::string::npos) bare.resize(slash);
    SetHeader(headers, "Host", bare);
  }
  const std::string content_hash = SignerHex(SignerDigest(EVP_sha256(), body), false);
  // Set before the canonical headers are gathered so that it is signed with them; an empty body
  // gets a hash too.
  SetHeader(headers, "x-log-content-sha256", content_hash);
  std::map<std::string, std::string> canon;
  for (const auto& [k, v] : headers) {
    const std::string lower = SignerLower(k);
    if (lower == "content-type" || lower == "host" || SignerIsLogHeader(lower)) canon[lower] = SignerTrim(v);
  }
  const auto [path, query] = SignerSplit(path_and_query);
  std::string request = method + "\n" + path + "\n" + query + "\n";
  std::string names;
  for (const auto& [k, v] : canon) {
    request += k + ":" + v + "\n";
    if (!names.empty()) names.push_back(';');
    names += k;
  }
  // Each header line already ends in a newline, so this one yields a blank line before the joined
  // names.
  request += "\n" + names + "\n" + content_hash;
  const std::string day = date.substr(0, 8);
  const std::string scope = day + "/" + region_ + "/tolk/tolk_request";
  const std::string to_sign =
      "TOLK4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + SignerHex(SignerDigest(EVP_sha256(), request), false);
  // The raw 32-byte MAC of each step, not its hex form, is the key of the next, so the order of
  // the steps decides the result.
  std::string key = SignerHmac(EVP_sha256(), "tolk4" + secret_, day);
  key = SignerHmac(EVP_sha256(), key, region_);
  key = SignerHmac(EVP_sha256(), key, "tolk");
  key = SignerHmac(EVP_sha256(), key, "tolk_request");
  const std::string sig = SignerHex(SignerHmac(EVP_sha256(), key, to_sign), false);
  SetHeader(headers, "Authorization", "TOLK4-HMAC-SHA256 Credential=" + id_ + "/" + scope + ",Signature=" + sig);
  return {};
}

}  // namespace sylvane::sdk::tolk
