#pragma once

// Percent-decoding shared by the URL decoders. Pure functions, callable from
// any thread.

#include <string>

namespace velora::detail {

// Value of one hex digit, or -1.
int hexDigitValue(unsigned char c);

// Percent-decoding shared by the two URL decoders: "+" is a space, an escape
// reads one or two hex digits, and a "%" with no hex digit behind it stays as
// written. They differ at the end of the text: with `stopAtShortEscape` a "%"
// that has fewer than two bytes behind it ends the output; otherwise those
// bytes are decoded as far as they go.
std::string percentDecode(const std::string& text, bool stopAtShortEscape);

}  // namespace velora::detail
