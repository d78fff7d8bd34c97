#pragma once

// The HTTP layer's trace ("DEBUG" flag "kettu"), read once at first use.
// Tests may replace it; any thread may trace.

#include <optional>

#include "sylvane/sdk/kettu/debug.h"

namespace sylvane::sdk::kettu {

debug::Tracer KettuDebugLog();
// Replaces the package tracer; nullopt restores the one read from "DEBUG".
void SetKettuDebugLog(std::optional<debug::Tracer> tracer);

}  // namespace sylvane::sdk::kettu
