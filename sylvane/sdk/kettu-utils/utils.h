#pragma once

// Utility services of the drive API client shared by its layers: the
// per-request signature nonce and the HTTP date text. Stateless apart from
// the process start time and an atomic counter; any thread.

#include <string>

#include "sylvane/common/runtime/clock.h"

namespace sylvane::sdk::kettu_utils {

// Lower-hex MD5 of "start-thread-now-counter-random" (milliseconds, the
// calling thread's id, a counter starting at 1, a random 63-bit number):
// two calls never share a counter value.
std::string GetNonce();

// The current time in the HTTP date form: "Tue, 15 Dec 2026 21:34:06 GMT".
std::string GetDateUTCString(const runtime::Clock& clock);
std::string GetDateUTCString();

}  // namespace sylvane::sdk::kettu_utils
