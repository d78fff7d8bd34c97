/*
 * Writes a double in plain fixed notation and makes sure a finite value shows a fraction.
 */
#include "app/lib/core/util.h"

#include <charconv>

namespace app {

std::string decimalText(double value) {
    char text[400];
    auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    std::string out = error == std::errc() ? std::string(text, end) : std::to_string(value);
    // Looking for "n" as well keeps "nan" and "inf" free of the suffix; "1920" becomes "1920.0".
    if (out.find_first_of(".n") == std::string::npos) out += ".0";
    return out;
}

}  // namespace app
