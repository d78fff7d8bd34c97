#pragma once

// Small value helpers of the drive API client: Convert into an untyped
// value, ReadBody of a raw response, and the optional-value shorthands.
// Typed targets use Convert of record.h. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/transport.h"

namespace sylvane::sdk::kettu {

// Moves a value into an untyped target as writing it and reading it back
// would: the target becomes an equal value (numbers keep their literal
// text). A value that cannot be written (a number that is not finite) fails
// as a decode error and leaves the target unchanged.
clienterror::Error Convert(const Json& source, Json& target);
clienterror::Error Convert(Json&& source, Json& target);

// Reads the response body to its end in chunks of 512 bytes and closes it
// exactly once, also on failure; a read failure drops what was read.
clienterror::Result<std::string> ReadBody(Response& response);

// Optional-value shorthands.
inline std::optional<std::string> String(std::string v) { return v; }
inline std::string StringValue(const std::optional<std::string>& v) { return v.value_or(std::string()); }
inline std::int64_t IntValue(const std::optional<std::int64_t>& v) { return v.value_or(0); }
inline int IntValue(const std::optional<int>& v) { return v.value_or(0); }
inline std::optional<std::int64_t> Int64(std::int64_t v) { return v; }
inline std::optional<std::uint32_t> Uint32(std::uint32_t v) { return v; }
inline std::optional<std::uint64_t> Uint64(std::uint64_t v) { return v; }

}  // namespace sylvane::sdk::kettu
