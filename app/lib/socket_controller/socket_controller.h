#pragma once

// The app's one link to the host's socket.io server on 127.0.0.1 (namespace
// "/player"): answers the greeting with the window's uuid, waits for the
// host to confirm authentication (reconnecting once per refusal), follows
// the host's commands and sends the app's notifications, replaying those
// sent before authentication once it is confirmed. What the commands do to
// the window, the stores and the process comes in through Hooks. UI
// thread only.
//
//   SocketController::instance().initSocket(port, uuid);
//   SocketController::instance().sendMessage("keepScreenOn", Json{{"value", true}});

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/NativeData/native_data.h"
#include "app/lib/socket_controller/socketio_client.h"

namespace app {

class SocketController {
public:
    struct Hooks {
        std::function<std::shared_ptr<WebSocketTransport>()> makeTransport;
        std::function<void()> bringToFront;
        std::function<void()> focusPlayer;
        // "changeVideo": make the video current with the episode list reset.
        std::function<void(const SimpleVideoFileModel&)> changeVideo;
        // "logout" and "exit": end the process with this code.
        std::function<void(int code)> exitProcess;
    };

    static SocketController& instance();
    void setHooks(Hooks hooks) { _hooks = std::move(hooks); }

    void initSocket(std::optional<int64_t> port, std::optional<std::string> uuid);
    void sendMessage(const std::string& type, const std::optional<Json>& payload);

    bool isAuthenticated() const { return _authenticated; }
    size_t pendingMessages() const { return _pending.size(); }
    SocketIoClient* socket() const { return _socket.get(); }
    // Back to the state at creation (tests).
    void reset();

private:
    void onAuthResponse(const Json& args);
    void onChangeVideo(const Json& args);

    Hooks _hooks;
    std::unique_ptr<SocketIoClient> _socket;
    std::string _uuid;
    bool _authenticated = false;
    std::vector<std::pair<std::string, std::optional<Json>>> _pending;
};

// User-action records for the host ("gllog").
struct UserTrack {
    static void click(const std::string& action, const std::optional<Json>& args = std::nullopt);
    static void exposure();
};

}  // namespace app
