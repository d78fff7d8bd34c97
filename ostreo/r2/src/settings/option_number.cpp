/*
 * Reads the decimal number at the start of a text and ignores what follows it. The integer reader
 * saturates at 64 bits and the 32-bit one clamps that result again; the floating-point reader
 * finds where the number ends and leaves the conversion to strtod.
 */
#include "ostreo/r2/src/settings/option_number.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <string>

namespace velora::option_number {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> leadingInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
    // Accumulate as a negative number so INT64_MIN fits.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        int digit = text[i] - '0';
        // Division truncates toward zero, which makes the limit exact: with value at
        // -922337203685477580, digit 8 passes and gives INT64_MIN, while digit 9 has the limit
        // -922337203685477579 and overflows.
        if (value < (kMin + digit) / 10) overflow = true;
        if (!overflow) value = value * 10 - digit;
    }
    if (overflow) return negative ? kMin : std::numeric_limits<int64_t>::max();
    // INT64_MIN cannot be negated, so 9223372036854775808 without a minus becomes INT64_MAX.
    if (!negative) return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
    return value;
}

int32_t leadingInt32OrZero(std::string_view text) {
    int64_t v = leadingIntOrZero(text);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

double leadingDoubleOrZero(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    const size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    // A lone sign or point is no number, while "-.5" has one digit and passes.
    if (digits == 0) return 0.0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        // The exponent counts only with a digit in it: "1e+" reads as 1, "1.5e3x" as 1500.
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j])) ++j;
            i = j;
        }
    }
    // strtod needs a terminated string, and the copy ends where the scan did, so "0x1F" arrives as
    // "0" and not as hexadecimal 31.
    const std::string number(text.substr(start, i - start));
    return std::strtod(number.c_str(), nullptr);
}

}  // namespace velora::option_number
