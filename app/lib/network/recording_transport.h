#pragma once

// The performance monitor's view of the app's HTTP requests: a transport
// that times each request and hands the measurement to the monitor's
// request recorder (a response of any status, or a request that could not
// be opened; a failure after the request went out is not recorded). The
// request and its outcome pass through unchanged. UI thread only.
//
//   auto transport = recordingTransport(plain);  // plain itself while no recorder is installed

#include <memory>
#include <string>

#include "app/lib/network/http_client.h"

namespace app {

std::shared_ptr<HttpTransport> recordingTransport(std::shared_ptr<HttpTransport> inner);

// The request's URI as sent: the URL with its query, percent-encoded.
std::string requestUri(const HttpRequest& request);

}  // namespace app
