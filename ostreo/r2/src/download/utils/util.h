#pragma once

// Small splitting and trimming helpers. Stateless and callable from any thread.

#include <functional>
#include <string>
#include <vector>

namespace turbo::util {

// Receives each piece with its index; return false to stop splitting.
using SplitCallback = std::function<bool(unsigned long index, const std::string& piece)>;

// Splits at `sep`, dropping empty pieces (unlike StringUtils::splitString).
// An empty separator delivers the whole non-empty text once.
void split(const std::string& text, const std::string& sep, const SplitCallback& callback);
std::vector<std::string> split(const std::string& text, const std::string& sep);

// Drops leading and trailing ASCII white space.
std::string trim(const std::string& text);

}  // namespace turbo::util
