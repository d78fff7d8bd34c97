/*
 * Appends a string to a buffer as a quoted JSON literal, replacing invalid UTF-8 so that the
 * output is valid even when the input is not. Bytes that need no change are gathered into runs and
 * copied in one go; an escape first flushes the run before it and then starts a new one.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::clienterror {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so cp must not exceed 0xFFFF; the callers pass control and HTML
// characters, U+FFFD and the two line separators.
void AppendUnicodeEscape(std::string& out, unsigned cp) {
  const char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(buf, 6);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8Length(std::string_view s, std::size_t i, unsigned& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  unsigned min;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms such as E0 80 80, which decodes to 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool html, bool line_separators) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      unsigned cp = 0;
      const std::size_t n = Utf8Length(s, i, cp);
      if (n != 0 && !(line_separators && (cp == 0x2028 || cp == 0x2029))) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (n == 0) {
        AppendUnicodeEscape(out, 0xFFFD);
        // Skips one byte only, so a valid character right after a broken lead byte is kept.
        i += 1;
      } else {
        AppendUnicodeEscape(out, cp);
        i += n;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        AppendUnicodeEscape(out, c);
        break;
    }
    ++i;
    run = i;
  }
  // Flushes what followed the last escape, or the whole string if there was none.
  out.append(s.data() + run, i - run);
  out += '"';
}

}  // namespace sylvane::clienterror
