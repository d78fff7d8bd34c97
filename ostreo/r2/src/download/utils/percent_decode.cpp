/*
 * Decodes in one pass from left to right; decoded bytes are not scanned again, so "%2541" gives
 * "%41".
 */
#include "ostreo/r2/src/download/utils/percent_decode.h"

namespace velora::detail {

int hexDigitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& text, bool stopAtShortEscape) {
    std::string out;
    out.reserve(text.size());
    const std::size_t len = text.size();
    std::size_t i = 0;
    while (i < len) {
        const char c = text[i];
        if (c != '%') {
            out.push_back(c == '+' ? ' ' : c);
            ++i;
            continue;
        }
        // "a%4" stops here at i = 1, since 1 + 2 reaches its length 3; "a%41" goes on.
        if (stopAtShortEscape && i + 2 >= len) break;
        const int hi = i + 1 < len ? hexDigitValue(static_cast<unsigned char>(text[i + 1])) : -1;
        if (hi < 0) {
            out.push_back('%');
            ++i;
            continue;
        }
        // Like a "%x" scan: the second byte counts only when it is a digit.
        const int lo = i + 2 < len ? hexDigitValue(static_cast<unsigned char>(text[i + 2])) : -1;
        out.push_back(static_cast<char>(lo >= 0 ? hi * 16 + lo : hi));
        // The third byte is used up even when it was no digit: "%4g" gives the byte 4 and drops
        // the "g".
        i += 3;
    }
    return out;
}

}  // namespace velora::detail
