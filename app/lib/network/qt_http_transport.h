#pragma once

// The HTTP transport over Qt Network: one QNetworkAccessManager, TLS
// certificates verified (SSL errors are never ignored), at most the
// request's redirect count followed, a transfer time-out of the receive
// time-out. UI thread only (the thread of the Qt event loop).

#include <memory>

#include "app/lib/network/http_client.h"

namespace app {

std::shared_ptr<HttpTransport> makeQtHttpTransport();

}  // namespace app
