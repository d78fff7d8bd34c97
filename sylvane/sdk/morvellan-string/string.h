#pragma once

// Text helpers of the drive gateway's signature. Pure, any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sylvane::sdk::morvellan_string {

// The pieces between separators; with a positive limit at most that many,
// the last holding the rest. An empty text gives one empty piece; an empty
// separator splits after every byte (UTF-8 sequence kept whole).
std::vector<std::string> Split(std::string_view text, std::string_view sep, std::optional<int> limit = std::nullopt);

// Replaces non-overlapping occurrences from the left: the first `count`
// (none for 0), or all when count is absent or negative. An empty pattern
// matches before every UTF-8 character and at the end.
std::string Replace(std::string_view text, std::string_view pattern, std::string_view replacement,
                    std::optional<int> count = std::nullopt);

// True when piece occurs in text (the empty piece always does).
bool Contains(std::string_view text, std::string_view piece);

}  // namespace sylvane::sdk::morvellan_string
