#pragma once

// The web socket transport over Qt WebSockets. UI thread only.

#include <memory>

#include "app/lib/socket_controller/socketio_client.h"

namespace app {

std::shared_ptr<WebSocketTransport> makeQtWebSocketTransport();

}  // namespace app
