#pragma once

// Keeps secrets out of log lines: a copy of a JSON value (or a header map)
// with the values under "authorization", "access_token" and "refresh_token"
// (any letter case, at any depth) replaced by "<redacted>". Any thread.

#include <map>
#include <string>

#include "app/lib/utils/record.h"

namespace app {

bool isSecretKey(const std::string& key);
Json redactSecrets(const Json& value);
// The header map as a JSON object, secrets redacted.
Json redactedHeaders(const std::map<std::string, std::string>& headers);

}  // namespace app
