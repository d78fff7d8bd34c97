/*
 * Reads in-memory streams, drains any stream into a string and writes string maps as form-encoded
 * text.
 */
#include "sylvane/sdk/kettu/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sylvane::sdk::kettu {

clienterror::Result<std::size_t> BytesStream::Read(std::span<char> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  // An empty span may have a null data pointer, which memcpy must not get even for zero bytes.
  if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

clienterror::Result<std::string> ReadAll(Stream& stream) {
  std::string out;
  // The size is a hint for one allocation below 1 GiB; the loop still reads until a 0.
  if (auto size = stream.RemainingSize(); size && *size > 0 && *size < (std::int64_t{1} << 30)) {
    out.reserve(static_cast<std::size_t>(*size));
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    SYLVANE_TRY(std::size_t n, stream.Read(buf));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  stream.Close();
  return out;
}

std::string FormEscape(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes above 127 index the digit table correctly: 0xC3 becomes "%C3". A literal
  // "+" becomes "%2B", distinct from a blank.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
    }
  }
  return out;
}

std::string FormEncode(const StringMap& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {  // std::map: byte order of names
    if (!out.empty()) out.push_back('&');
    out += FormEscape(name);
    out.push_back('=');
    if (value) out += FormEscape(*value);
  }
  return out;
}

}  // namespace sylvane::sdk::kettu
