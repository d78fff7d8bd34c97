#pragma once

// Number readings of option values. Pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

// Number readings of option values: the value's leading decimal number after
// optional blanks and one sign; trailing text is ignored.
namespace velora::option_number {

// The leading integer, or nullopt when the text has no digits there.
// Out-of-range values saturate.
std::optional<int64_t> leadingInt(std::string_view text);

// The leading integer, 0 when there is none.
inline int64_t leadingIntOrZero(std::string_view text) { return leadingInt(text).value_or(0); }

// The same, clamped to the 32-bit range.
int32_t leadingInt32OrZero(std::string_view text);

// The leading decimal floating-point number (fraction and exponent optional),
// 0 when there is none. Hexadecimal, "inf" and "nan" are not numbers here.
double leadingDoubleOrZero(std::string_view text);

}  // namespace velora::option_number
