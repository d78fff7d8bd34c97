#pragma once

// The seam through which pre-connect and connection-persistence requests
// reach the request layer: the request layer installs its preConnect here
// when it starts; until then requests are dropped. Thread-safe; the installed
// function is called with no lock held and must be thread-safe itself.

#include <cstdint>
#include <functional>
#include <string>

namespace net::qo {

using PreConnectFunction = std::function<void(const std::string& url, int32_t count)>;

// Installs (or with an empty function removes) the request layer's handler.
void setPreConnectFunction(PreConnectFunction function);
// Passes (url, count) to the installed handler; false when none is installed.
bool callPreConnect(const std::string& url, int32_t count);

}  // namespace net::qo
