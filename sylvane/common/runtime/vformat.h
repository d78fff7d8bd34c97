#pragma once

// The default text form of values ("%v"): text as is, numbers in decimal,
// lists "[a b c]", text-keyed maps "map[k1:v1 k2:v2]" in ascending key
// order, nothing as "<nil>". Pure functions; any thread.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sylvane::runtime {

std::string FormatV(std::string_view s);
std::string FormatV(const char* s);
std::string FormatV(const std::string& s);
std::string FormatV(bool b);
std::string FormatV(int v);
std::string FormatV(long v);
std::string FormatV(long long v);
std::string FormatV(unsigned v);
std::string FormatV(unsigned long v);
std::string FormatV(unsigned long long v);
// Shortest text that reads back the same; exponent form ("1e+06",
// "1.5e-05") when the decimal exponent is below -4 or 6 and above;
// "NaN", "+Inf", "-Inf".
std::string FormatV(double v);
std::string FormatV(std::nullptr_t);

std::string FormatV(const std::vector<std::string>& items);
std::string FormatV(const std::vector<std::int64_t>& items);
std::string FormatV(const std::map<std::string, std::string>& m);
std::string FormatV(const std::map<std::string, std::int64_t>& m);

// Building blocks for other shapes: items and values already formatted.
std::string FormatList(std::span<const std::string> items);
// Sorts by key (stable for equal keys).
std::string FormatMap(std::vector<std::pair<std::string, std::string>> entries);

}  // namespace sylvane::runtime
