#pragma once

// Internal to the JSON readers of this package (json.cpp, record.cpp): an
// answer may carry a lone UTF-16 surrogate escape ("\ud800" without its low
// half, or a low half alone), which the parser refuses or lets through as
// bytes that are not UTF-8. Such escapes are rewritten as U+FFFD before
// parsing, so one odd name keeps its page, and the fields that held one are
// logged once per text parsed. One reader's helpers; one thread.

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sylvane::sdk::kettu {

// Rewrites in place every escape of a lone surrogate as "\ufffd" (of the
// same length). Gives the offsets of the rewritten escapes, ascending.
std::vector<std::size_t> MendLoneSurrogates(char* text, std::size_t size);

// Tells which texts of an in-place parse held a rewritten escape, and
// collects the fields they belong to. Texts must be asked about in the
// order the parser hands them out.
class JsonMendedText {
 public:
  // `source` is the text as received (the buffer parsed in place starts at
  // `base` and had the same length).
  JsonMendedText(const char* base, std::string_view source, const std::vector<std::size_t>* offsets)
      : base_(base), source_(source), offsets_(offsets) {}

  // Whether the text the parser has just handed out (in place at `str`)
  // held one.
  bool Holds(const char* str);
  void Note(std::string field);
  // One warning per field noted.
  void Log() const;

 private:
  const char* base_;
  std::string_view source_;
  const std::vector<std::size_t>* offsets_;
  std::size_t next_ = 0;
  std::set<std::string> fields_;
};

}  // namespace sylvane::sdk::kettu
