#pragma once

// Base of the record fields that are texts with a few named values (mode,
// device type, check kind): any text may be held, as rows and requests are
// not validated, and each compares with plain text.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace sylvane::entity {

template <class Derived>
struct TextType {
  std::string Value;

  TextType() = default;
  TextType(std::string v) : Value(std::move(v)) {}  // NOLINT: implicit by design
  TextType(const char* v) : Value(v) {}             // NOLINT: implicit by design
  TextType(std::string_view v) : Value(v) {}        // NOLINT: implicit by design

  bool Empty() const { return Value.empty(); }

  friend bool operator==(const Derived& a, const Derived& b) { return a.Value == b.Value; }
  // Taking any text-like type exactly keeps `mode == "backup"` unambiguous.
  // clang-format off
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Derived> &&
             std::convertible_to<const T&, std::string_view>)
  friend bool operator==(const Derived& t, const T& v) {
    // clang-format on
    return t.Value == std::string_view(v);
  }
};

}  // namespace sylvane::entity
