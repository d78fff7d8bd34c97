#pragma once

// JSON encoding of record parts, shared by the logger and the field helpers.
// Internal to the log package. Pure functions appending to the caller's
// buffer; any thread.

#include <string>
#include <string_view>

#include "sylvane/common/log/field.h"
#include "sylvane/common/log/logger.h"

namespace sylvane::log::internal {

void AppendKey(std::string& out, std::string_view key);
void AppendTime(std::string& out, TimePoint t, TimeFormat tf);
// The value of a field alone (an error writes its text).
void AppendValue(std::string& out, const Field& f, TimeFormat tf);

}  // namespace sylvane::log::internal
