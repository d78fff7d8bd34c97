/*
 * Builds column names by lower-casing and splitting at word breaks, and table names by passing
 * that result on to the plural rule, so TableNameFor changes the ending of the last word alone:
 * "HistoryEntry" becomes "history_entry", then "history_entries".
 */
#include "sylvane/common/sqlite/naming.h"

#include <cctype>

namespace sylvane::sqlite {

namespace {
// Plain ASCII ranges, independent of the locale; a byte outside them, such as part of a UTF-8
// character, is copied unchanged.
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string ToSnakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (IsUpper(c)) {
      if (i > 0) {
        const char prev = name[i - 1];
        // In "IDGenerator" the G follows a capital and precedes "e", so it starts a word:
        // "id_generator".
        const bool nextLower = i + 1 < name.size() && IsLower(name[i + 1]);
        // A new word starts after a lower-case letter or digit, or at the
        // last capital of a run that is followed by a lower-case letter.
        if (IsLower(prev) || IsDigit(prev) || (IsUpper(prev) && nextLower)) out.push_back('_');
      }
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Pluralize(std::string_view word) {
  std::string w(word);
  if (w.empty()) return w;
  auto endsWith = [&](std::string_view s) {
    return w.size() >= s.size() && std::string_view(w).substr(w.size() - s.size()) == s;
  };
  const char last = w.back();
  // The size check keeps a lone "y" from being indexed before its start; "key" has a vowel there
  // and becomes "keys".
  if (last == 'y' && w.size() > 1 && std::string_view("aeiou").find(w[w.size() - 2]) == std::string_view::npos) {
    w.pop_back();
    return w + "ies";
  }
  if (endsWith("s") || endsWith("x") || endsWith("z") || endsWith("ch") || endsWith("sh")) return w + "es";
  return w + "s";
}

std::string TableNameFor(std::string_view typeName) { return Pluralize(ToSnakeCase(typeName)); }

}  // namespace sylvane::sqlite
