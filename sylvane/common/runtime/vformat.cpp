#include "sylvane/common/runtime/vformat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sylvane::runtime {

std::string FormatV(std::string_view s) { return std::string(s); }
std::string FormatV(const char* s) { return s == nullptr ? "<nil>" : std::string(s); }
std::string FormatV(const std::string& s) { return s; }
std::string FormatV(bool b) { return b ? "true" : "false"; }
std::string FormatV(int v) { return std::to_string(v); }
std::string FormatV(long v) { return std::to_string(v); }
std::string FormatV(long long v) { return std::to_string(v); }
std::string FormatV(unsigned v) { return std::to_string(v); }
std::string FormatV(unsigned long v) { return std::to_string(v); }
std::string FormatV(unsigned long long v) { return std::to_string(v); }
std::string FormatV(std::nullptr_t) { return "<nil>"; }

std::string FormatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatList(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string FormatMap(std::vector<std::pair<std::string, std::string>> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "map[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += entries[i].first;
    out.push_back(':');
    out += entries[i].second;
  }
  out.push_back(']');
  return out;
}

std::string FormatV(const std::vector<std::string>& items) { return FormatList(items); }

std::string FormatV(const std::vector<std::int64_t>& items) {
  std::vector<std::string> s;
  s.reserve(items.size());
  for (auto v : items) s.push_back(std::to_string(v));
  return FormatList(s);
}

std::string FormatV(const std::map<std::string, std::string>& m) { return FormatMap({m.begin(), m.end()}); }

std::string FormatV(const std::map<std::string, std::int64_t>& m) {
  std::vector<std::pair<std::string, std::string>> e;
  e.reserve(m.size());
  for (const auto& [k, v] : m) e.emplace_back(k, std::to_string(v));
  return FormatMap(std::move(e));
}

}  // namespace sylvane::runtime
