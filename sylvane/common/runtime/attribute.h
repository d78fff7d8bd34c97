#pragma once

// Key/value pairs attached to metric points and trace spans. Plain values
// with no shared state; any thread.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace sylvane::runtime {

using AttrValue = std::variant<std::string, bool, std::int64_t, double>;

struct Attribute {
  std::string key;
  AttrValue value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// Kept in the order they were built.
using Attributes = std::vector<Attribute>;

inline Attribute StringAttr(std::string key, std::string v) { return {std::move(key), std::move(v)}; }
inline Attribute Int64Attr(std::string key, std::int64_t v) { return {std::move(key), v}; }

}  // namespace sylvane::runtime
