/*
 * Splits, searches, trims, converts and escapes byte strings without keeping state. The set and
 * map splitters build on the list one, and the map splitter cuts its items with the pair one. URL
 * decoding goes through the shared percent decoder, and the parser for a stream switch combines
 * splitting, URL decoding and query parsing. Results are returned by value or put into the
 * caller's container, except for the hex decoder, which hands out a malloc buffer.
 */
#include "ostreo/r2/src/download/utils/string_utils.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ostreo/r2/src/download/utils/percent_decode.h"
#include "ostreo/r2/src/download/utils/util.h"

namespace velora {

namespace {

// Bytes after the first in a UTF-8 sequence have the bit pattern 10xxxxxx.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

void StringUtils::splitString(const std::string& text, std::vector<std::string>& out, const std::string& sep) {
    if (text.empty()) return;
    if (sep.empty()) {
        // No separator to cut at: the text is one piece.
        out.push_back(text);
        return;
    }
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(sep, pos);
        if (hit == std::string::npos) break;
        out.push_back(text.substr(pos, hit - pos));
        // Skips the whole separator, so matches never overlap: "aaa" cut at "aa" gives "" and "a".
        pos = hit + sep.size();
    }
    // A rest is added only when it is not empty, so "a," gives just "a".
    if (pos < text.size()) out.push_back(text.substr(pos));
}

void StringUtils::splitString(const std::string& text, std::set<std::string>& out, const std::string& sep) {
    std::vector<std::string> pieces;
    splitString(text, pieces, sep);
    out.insert(pieces.begin(), pieces.end());
}

// Cuts at the first separator only: "a=b=c" gives "a" and "b=c". An empty separator is found at 0,
// so first becomes empty and second takes the whole text.
void StringUtils::splitString(const std::string& text, std::pair<std::string, std::string>& out,
                              const std::string& sep) {
    const std::size_t hit = text.find(sep);
    if (hit == std::string::npos) {
        // Only first is written here; second keeps what the caller had in it.
        out.first = trim(text, ' ');
        return;
    }
    out.first = trim(text.substr(0, hit), ' ');
    out.second = trim(text.substr(hit + sep.size()), ' ');
}

void StringUtils::splitString(const std::string& text, StringMap& out, const std::string& itemSep,
                              const std::string& kvSep) {
    std::vector<std::string> items;
    splitString(text, items, itemSep);
    for (const auto& item : items) {
        // A new pair per item: without kvSep second is not written, and a reused pair would carry
        // over an old value.
        std::pair<std::string, std::string> kv;
        splitString(item, kv, kvSep);
        out.emplace(std::move(kv.first), std::move(kv.second));  // the first item with a key wins
    }
}

bool StringUtils::startsWith(const std::string& text, const std::string& prefix) {
    // strncmp stops at a NUL, so a text shorter than the prefix differs at its terminator and is
    // not read beyond it.
    return std::strncmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool StringUtils::endWith(const std::string& text, const std::string& suffix) {
    // The size check comes first because the unsigned difference would wrap for a suffix longer
    // than the text.
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Null entries are skipped, and an empty prefix matches. The array must hold at least count
// pointers.
bool StringUtils::startsWithOne(const char* text, const char* const* prefixes, int count) {
    if (count < 1 || text == nullptr || prefixes == nullptr) return false;
    for (int i = 0; i < count; ++i) {
        if (prefixes[i] != nullptr && std::strncmp(text, prefixes[i], std::strlen(prefixes[i])) == 0) return true;
    }
    return false;
}

bool StringUtils::containsOne(const char* text, const char* const* words, int count) {
    if (count < 1 || text == nullptr || words == nullptr) return false;
    for (int i = 0; i < count; ++i) {
        if (words[i] != nullptr && std::strstr(text, words[i]) != nullptr) return true;
    }
    return false;
}

// The match has to lie wholly within the first limit bytes: "cd" in "abcd" is not found with limit
// 3. Both views come from c_str() and so end at the first NUL.
bool StringUtils::contains(const std::string& text, const std::string& part, unsigned long limit) {
    const std::string_view t(text.c_str());
    const std::string_view p(part.c_str());
    if (p.empty()) return true;
    return t.substr(0, limit).find(p) != std::string_view::npos;
}

// Lowering keeps the length, so the index found in the copy also holds for text. A start beyond
// the end gives npos.
std::size_t StringUtils::findCaseInsensitive(const std::string& text, const std::string& part, unsigned long start) {
    return toLowerString(text).find(toLowerString(part), start);
}

bool StringUtils::startsWithInsensitive(const std::string& text, const std::string& prefix) {
    return findCaseInsensitive(text, prefix, 0) == 0;
}

// An empty text passes, as no byte fails the test. The range is not checked, so a hundred digits
// pass too.
bool StringUtils::isNumber(const std::string& text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool StringUtils::isInvalidMediaName(const std::string& name) { return name == "und" || name == "unknown"; }

std::string StringUtils::trim(const std::string& text, char c) {
    const std::size_t b = text.find_first_not_of(c);
    // Past this check at least one byte is kept, so the search from the end finds one as well.
    if (b == std::string::npos) return {};
    const std::size_t e = text.find_last_not_of(c);
    return text.substr(b, e - b + 1);
}

std::string StringUtils::trim(const std::string& text, const char* set) {
    if (set == nullptr || *set == '\0' || text.empty()) return text;
    // The view leaves out the terminator of set, so NUL bytes at the ends of text are not trimmed.
    const std::string_view chars(set);
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && chars.find(text[b]) != std::string_view::npos) ++b;
    while (e > b && chars.find(text[e - 1]) != std::string_view::npos) --e;
    return text.substr(b, e - b);
}

std::string StringUtils::toLowerString(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Only A to Z change, whatever the locale; bytes from 0x80 up pass through and UTF-8 stays
        // intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string StringUtils::extractAlphabetsAndUnderscores(const std::string& text) {
    std::size_t n = 0;
    while (n < text.size()) {
        const char c = text[n];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) break;
        ++n;
    }
    return text.substr(0, n);
}

std::string StringUtils::removeProtocolHeader(const std::string& url) {
    const std::size_t hit = url.rfind("://");
    return hit == std::string::npos ? url : url.substr(hit + 3);
}

std::string StringUtils::bytesToHexString(const unsigned char* bytes, int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (bytes == nullptr || length < 1) return {};
    std::string out;
    out.reserve(static_cast<std::size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

int StringUtils::hexToBytes(const std::string& hex, unsigned char** out) {
    if (hex.empty() || hex.size() % 2 != 0 || out == nullptr) return 0;
    const std::size_t n = hex.size() / 2;
    auto* buf = static_cast<unsigned char*>(std::malloc(n));
    if (buf == nullptr) return 0;
    for (std::size_t i = 0; i < n; ++i) {
        // strtol semantics: the longest valid leading part of the pair.
        const int hi = detail::hexDigitValue(static_cast<unsigned char>(hex[2 * i]));
        const int lo = detail::hexDigitValue(static_cast<unsigned char>(hex[2 * i + 1]));
        // A pair that does not start with a digit gives 0, not an error: "4g" is 0x04, but "g4" is
        // 0x00.
        int v = 0;
        if (hi >= 0) v = lo >= 0 ? hi * 16 + lo : hi;
        buf[i] = static_cast<unsigned char>(v);
    }
    *out = buf;
    return static_cast<int>(n);
}

std::string StringUtils::escapeJson(const std::string& text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        // Where char is signed, a byte like 0xC3 would be negative and pass for a control byte
        // below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kDigits[c >> 4]);
                    out.push_back(kDigits[c & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

std::string StringUtils::urlDecode(const std::string& text) { return detail::percentDecode(text, true); }

// Cuts first and decodes afterwards, so an escaped "&" or "=" stays part of its key or value.
StringUtils::StringMap StringUtils::urlEncodeStringToMap(const std::string& text) {
    StringMap out;
    if (text.empty()) return out;
    turbo::util::split(text, "&", [&out](unsigned long, const std::string& item) {
        const std::size_t eq = item.find('=');
        // Drops items without "=" and those with an empty key or value.
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) return true;
        std::string key = urlDecode(item.substr(0, eq));
        // Decoding can empty a key, as in "%=v", hence the second check. A later item replaces an
        // earlier one with the same key, unlike in the map form of splitString.
        if (!key.empty()) out[std::move(key)] = urlDecode(item.substr(eq + 1));
        return true;
    });
    return out;
}

// Writes pairs in the key order of the map and does not escape them, so a "&" inside a value looks
// like a separator afterwards.
std::string StringUtils::mapToString(const StringMap& map) {
    std::string out;
    for (const auto& [k, v] : map) {
        if (!out.empty()) out.push_back('&');
        out += k;
        out.push_back('=');
        out += v;
    }
    return out;
}

std::string StringUtils::fixInvalidUTFString(const std::string& text) {
    if (text.empty()) return {};
    const std::size_t n = text.size();
    // Reads beyond the end give 0, which is no continuation byte, so a sequence cut off at the end
    // is refused without extra bounds checks.
    auto at = [&](std::size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(text[k]) : 0; };
    std::string fixed;  // made at the first replacement only
    bool replaced = false;
    std::size_t i = 0;
    while (i < n && text[i] != '\0') {
        const unsigned char b = at(i);
        std::size_t take = 0;
        switch (b >> 4) {
            case 0xC:
            case 0xD:
                take = isContinuation(at(i + 1)) ? 2 : 0;
                break;
            case 0xE:
                take = (isContinuation(at(i + 1)) && isContinuation(at(i + 2))) ? 3 : 0;
                break;
            default:
                take = b < 0x80 ? 1 : 0;
                break;
        }
        if (take == 0) {
            if (!replaced) {
                fixed = text;
                replaced = true;
            }
            fixed[i] = '?';
            take = 1;
        }
        i += take;
    }
    // A text without replacements comes back whole, with whatever stands behind a NUL.
    if (!replaced) return text;
    fixed.resize(i);  // the walk stopped at the first NUL
    return fixed;
}

std::string StringUtils::base64Encode(const std::string& text) {
    return base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string StringUtils::base64Encode(const unsigned char* bytes, unsigned long length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (bytes == nullptr || length == 0) return {};
    std::string out;
    // Rounds up to groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((length + 2) / 3 * 4);
    unsigned long i = 0;
    // With length - 3 on the right the unsigned value would wrap for inputs under three bytes.
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const unsigned long rest = length - i;
    if (rest > 0) {
        // The bytes left over sit at the top of the 24 bits. "a" is 0x610000, whose first two
        // groups are 24 and 16, so "YQ" and two "=" come out.
        unsigned v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

StringUtils::SwitchVideoOption StringUtils::parseSwitchVideoOptionValue(const std::string& value) {
    SwitchVideoOption result;
    auto& [url, headers, options] = result;
    if (value.empty()) return result;
    // A plain URL is taken as it stands, without decoding, so its "%20" stays.
    if (value.find('|') == std::string::npos && !startsWith(value, "url:")) {
        url = value;
        return result;
    }
    for (const auto& part : turbo::util::split(value, "|")) {
        const auto fields = turbo::util::split(part, ":");
        if (fields.size() != 2) continue;
        const auto& name = fields[0];
        if (name == "url") {
            // A repeated name replaces the earlier value as a whole; the maps below are not merged
            // either.
            url = urlDecode(fields[1]);
        } else if (name == "headers") {
            headers = urlEncodeStringToMap(fields[1]);
        } else if (name == "options") {
            options = urlEncodeStringToMap(fields[1]);
        }
    }
    return result;
}

std::string StringUtils::formatV(const char* format, ...) {
    if (format == nullptr) return {};
    va_list args;
    va_start(args, format);
    // The measuring pass uses up its va_list, so it works on a copy and leaves args for the
    // writing pass.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // vsnprintf also writes a NUL, which needs the extra byte; the second resize cuts it off.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
    return out;
}

}  // namespace velora
