#include "sylvane/sdk/morvellan-string/string.h"

namespace sylvane::sdk::morvellan_string {
namespace {

// Length of the UTF-8 sequence starting at s[i] (1 for invalid bytes).
std::size_t MorvellanUtf8Len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::vector<std::string> Split(std::string_view text, std::string_view sep, std::optional<int> limit) {
  const int max = limit && *limit > 0 ? *limit : -1;
  std::vector<std::string> out;
  if (sep.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      if (max > 0 && static_cast<int>(out.size()) == max - 1) {
        out.emplace_back(text.substr(i));
        return out;
      }
      const std::size_t n = MorvellanUtf8Len(text, i);
      out.emplace_back(text.substr(i, n));
      i += n;
    }
    return out;
  }
  std::size_t pos = 0;
  for (;;) {
    if (max > 0 && static_cast<int>(out.size()) == max - 1) break;
    const auto hit = text.find(sep, pos);
    if (hit == std::string_view::npos) break;
    out.emplace_back(text.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  out.emplace_back(text.substr(pos));
  return out;
}

std::string Replace(std::string_view text, std::string_view pattern, std::string_view replacement,
                    std::optional<int> count) {
  int left = count && *count >= 0 ? *count : -1;
  std::string out;
  if (left == 0) return std::string(text);
  if (pattern.empty()) {
    std::size_t i = 0;
    for (;;) {
      if (left == 0) break;
      out += replacement;
      if (left > 0) --left;
      if (i >= text.size()) {
        return out;
      }
      const std::size_t n = MorvellanUtf8Len(text, i);
      out.append(text.substr(i, n));
      i += n;
    }
    out.append(text.substr(i));
    return out;
  }
  std::size_t pos = 0;
  while (left != 0) {
    const auto hit = text.find(pattern, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += replacement;
    pos = hit + pattern.size();
    if (left > 0) --left;
  }
  out.append(text.substr(pos));
  return out;
}

bool Contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

}  // namespace sylvane::sdk::morvellan_string
