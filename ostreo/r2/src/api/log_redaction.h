#pragma once

// What of an option, header or URL may reach a log line. Log lines reach the
// host's log listener, so secrets (header values, cookies, tokens,
// signatures, URL queries and user information) are cut out. Pure functions.

#include <map>
#include <string>

namespace r2 {

// A URL without user information, query and fragment; a value under a key
// that names a secret or carries headers becomes "<redacted>"; any other
// value is kept, cut to its first 255 characters.
std::string redactedOptionValue(const std::string& key, const std::string& value);
// "name1,name2": the header names only.
std::string redactedHeaderNames(const std::map<std::string, std::string>& headers);

}  // namespace r2
