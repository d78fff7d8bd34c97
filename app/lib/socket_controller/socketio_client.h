#pragma once

// A Socket.IO 5 client over Engine.IO 4 on a web socket, for one namespace:
// the open packet, answering the server's pings, the namespace connect,
// events with and without acknowledgements, and reconnection after a lost
// link (at most `reconnectionAttempts`, waits on the app clock). Frames
// that are no packet are logged and dropped. UI thread only.
//
//   SocketIoClient io(transport, {.url = "http://127.0.0.1:4000/player"});
//   io.on("connected", [](const Json& args, SocketIoClient::Ack ack) { if (ack) ack(Json::array({reply})); });
//   io.connect();

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/core/clock.h"
#include "app/lib/utils/record.h"

namespace app {

// The web socket under the client. Callbacks arrive on the UI thread, in a
// later turn than the call that caused them.
class WebSocketTransport {
public:
    struct Handlers {
        std::function<void()> onOpen;
        std::function<void(const std::string& text)> onText;
        std::function<void()> onBinary;
        std::function<void(const std::string& why)> onClosed;
    };
    virtual ~WebSocketTransport() = default;
    virtual void setHandlers(Handlers handlers) = 0;
    virtual void open(const std::string& url) = 0;
    virtual void sendText(const std::string& text) = 0;
    virtual void close() = 0;
};

struct SocketIoOptions {
    // "http://host:port/namespace"
    std::string url;
    bool reconnection = true;
    int reconnectionAttempts = 10;
    std::chrono::milliseconds reconnectionDelay{1000};
    std::chrono::milliseconds reconnectionDelayMax{5000};
};

// One packet of the Socket.IO layer, as parsed from an Engine.IO message.
struct SocketIoPacket {
    int type = -1;  // 0 connect, 1 disconnect, 2 event, 3 ack, 4 connect error
    std::string nsp = "/";
    std::optional<int64_t> id;
    Json data;
};
// Parses "42/player,7[...]" without the leading Engine.IO "4"; none for text
// that is no packet.
std::optional<SocketIoPacket> parseSocketIoPacket(const std::string& text);
std::string encodeSocketIoPacket(const SocketIoPacket& packet);

class SocketIoClient {
public:
    using Ack = std::function<void(const Json& args)>;  // args: a JSON array
    using Handler = std::function<void(const Json& args, Ack ack)>;

    enum class State { closed, opening, handshaking, joining, connected, waitingToReconnect };

    SocketIoClient(std::shared_ptr<WebSocketTransport> transport, SocketIoOptions options);
    ~SocketIoClient();
    SocketIoClient(const SocketIoClient&) = delete;
    SocketIoClient& operator=(const SocketIoClient&) = delete;

    void on(const std::string& event, Handler handler) { _handlers[event] = std::move(handler); }
    void connect();
    void disconnect();
    // Sends the event with `args` (a JSON array); while not connected it
    // waits in a buffer that goes out, in order, once the namespace joins.
    void emitEvent(const std::string& event, const Json& args);
    State state() const { return _state; }
    // The web socket URL for the options' URL.
    static std::string webSocketUrl(const std::string& url, std::string* nsp = nullptr);

private:
    void onOpen();
    void onText(const std::string& text);
    void onClosed(const std::string& why);
    void onEnginePacket(const std::string& text);
    void onPacket(const SocketIoPacket& packet);
    void armPingWatch();
    void scheduleReconnect();
    void openTransport();

    std::shared_ptr<WebSocketTransport> _transport;
    SocketIoOptions _options;
    std::string _nsp;
    std::string _wsUrl;
    State _state = State::closed;
    bool _wanted = false;
    int _attempts = 0;
    int64_t _pingIntervalMs = 25'000;
    int64_t _pingTimeoutMs = 20'000;
    std::map<std::string, Handler> _handlers;
    std::vector<std::string> _sendBuffer;
    std::function<void()> _onConnect;
    std::shared_ptr<Timer> _pingWatch;
    std::shared_ptr<Timer> _reconnectTimer;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace app
