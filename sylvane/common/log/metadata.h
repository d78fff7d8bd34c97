#pragma once

// Incoming request metadata of a local RPC, as the server hands it to the
// request's context (keys lower-case, values in arrival order). Stored
// immutable on the context: any thread may read it.

#include <map>
#include <string>

#include "sylvane/common/runtime/context.h"

namespace sylvane::log {

using Metadata = std::multimap<std::string, std::string>;

inline constexpr char kContextLogKey[] = "x-vorn-context-log";

runtime::Context WithIncomingMetadata(const runtime::Context& parent, Metadata md);
// The metadata the context carries, or null.
const Metadata* IncomingMetadata(const runtime::Context& ctx);

}  // namespace sylvane::log
