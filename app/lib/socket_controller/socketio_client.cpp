/*
 * Runs one Socket.IO namespace over a text web socket, with `_state` deciding what each call and
 * frame may do. connect() opens the transport, the server's open packet moves the client to
 * joining, and the server's connect reply moves it to connected and releases the frames buffered
 * by emitEvent. Incoming text passes through onText, onEnginePacket and onPacket to the handler
 * registered for the event. A lost link comes back through onClosed, which schedules the next try
 * while `_wanted` is still set. Callbacks and timers hold a weak reference to `_alive`, so they do
 * nothing once the client is gone.
 */
#include "app/lib/socket_controller/socketio_client.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "app/lib/utils/app_time.h"
#include "app/lib/utils/log.h"

namespace app {

// Reads left to right: type digit, optional namespace, optional id, optional JSON.
// `2/player,7["a",1]` gives type 2, nsp "/player", id 7 and data ["a",1]; a lone "0" gives type 0
// in "/" with null data.
std::optional<SocketIoPacket> parseSocketIoPacket(const std::string& text) {
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    SocketIoPacket packet;
    packet.type = text[0] - '0';
    if (packet.type == 5 || packet.type == 6) return std::nullopt;  // binary packets are not used here
    size_t at = 1;
    if (at < text.size() && text[at] == '/') {
        const size_t comma = text.find(',', at);
        // With no comma the namespace runs to the end of the text, so "0/player" has neither id
        // nor data.
        if (comma == std::string::npos) {
            packet.nsp = text.substr(at);
            at = text.size();
        } else {
            packet.nsp = text.substr(at, comma - at);
            at = comma + 1;
        }
    }
    size_t digits = at;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits > at) {
        // Fifteen digits always fit in 64 bits, so the std::stoll below can't throw for a value
        // out of range.
        if (digits - at > 15) return std::nullopt;
        packet.id = std::stoll(text.substr(at, digits - at));
        at = digits;
    }
    if (at < text.size()) {
        // The last argument turns exceptions off; bad JSON comes back as a discarded value
        // instead.
        packet.data = Json::parse(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), nullptr, false);
        if (packet.data.is_discarded()) return std::nullopt;
    }
    // These two checks are what let onPacket read data[0] as a string without testing it again.
    if ((packet.type == 2 || packet.type == 3) && !packet.data.is_array()) return std::nullopt;
    if (packet.type == 2 && (packet.data.empty() || !packet.data[0].is_string())) return std::nullopt;
    return packet;
}

// The root namespace and null data are left out: type 1 in "/player" becomes "1/player,", and type
// 0 in "/" becomes "0".
std::string encodeSocketIoPacket(const SocketIoPacket& packet) {
    std::string text = std::to_string(packet.type);
    if (packet.nsp != "/") text += packet.nsp + ",";
    if (packet.id) text += std::to_string(*packet.id);
    if (!packet.data.is_null()) text += packet.data.dump();
    return text;
}

std::string SocketIoClient::webSocketUrl(const std::string& url, std::string* nsp) {
    std::string rest = url;
    std::string scheme = "ws://";
    if (rest.starts_with("http://")) {
        rest = rest.substr(7);
    } else if (rest.starts_with("https://")) {
        rest = rest.substr(8);
        scheme = "wss://";
    } else if (rest.starts_with("ws://")) {
        rest = rest.substr(5);
    }
    // Without a slash, `slash` is npos, so the host takes the whole rest and the namespace becomes
    // "/".
    const size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (nsp != nullptr) *nsp = path.empty() ? "/" : path;
    return scheme + host + "/socket.io/?EIO=4&transport=websocket";
}

SocketIoClient::SocketIoClient(std::shared_ptr<WebSocketTransport> transport, SocketIoOptions options)
    : _transport(std::move(transport)), _options(std::move(options)) {
    _wsUrl = webSocketUrl(_options.url, &_nsp);
    // The transport is shared and can outlive this client, so its handlers test the token before
    // they touch `this`.
    std::weak_ptr<bool> alive = _alive;
    _transport->setHandlers({
        [this, alive] {
            if (alive.lock()) onOpen();
        },
        [this, alive](const std::string& text) {
            if (alive.lock()) onText(text);
        },
        [alive] {
            if (alive.lock()) Log::e("socket: a binary frame is no packet here; dropped");
        },
        [this, alive](const std::string& why) {
            if (alive.lock()) onClosed(why);
        },
    });
}

SocketIoClient::~SocketIoClient() {
    // Released first, so that a callback caused by the close below no longer reaches the client.
    _alive.reset();
    if (_pingWatch) _pingWatch->cancel();
    if (_reconnectTimer) _reconnectTimer->cancel();
    if (_state != State::closed) _transport->close();
}

void SocketIoClient::openTransport() {
    _state = State::opening;
    _transport->open(_wsUrl);
}

void SocketIoClient::connect() {
    _wanted = true;
    // A link already open or on its way is left alone. During a reconnection wait the timer is
    // cancelled and the transport opens at once.
    if (_state != State::closed && _state != State::waitingToReconnect) return;
    if (_reconnectTimer) _reconnectTimer->cancel();
    openTransport();
}

void SocketIoClient::disconnect() {
    _wanted = false;
    if (_reconnectTimer) _reconnectTimer->cancel();
    if (_pingWatch) _pingWatch->cancel();
    if (_state == State::connected) _transport->sendText("4" + encodeSocketIoPacket({1, _nsp, std::nullopt, nullptr}));
    // Read before `_state` is overwritten, since a closed or waiting client has no open transport
    // to close.
    const bool open = _state != State::closed && _state != State::waitingToReconnect;
    // Set before the close, so that onClosed returns early and plans no reconnection.
    _state = State::closed;
    if (open) _transport->close();
}

void SocketIoClient::emitEvent(const std::string& event, const Json& args) {
    // Event "a" with args [1,2] in "/player" goes out as `42/player,["a",1,2]`. The frame is
    // complete before the state check, so buffered frames need no further work.
    Json data = Json::array({event});
    for (const Json& arg : args) data.push_back(arg);
    std::string frame = "4" + encodeSocketIoPacket({2, _nsp, std::nullopt, std::move(data)});
    if (_state != State::connected) {
        _sendBuffer.push_back(std::move(frame));
        return;
    }
    _transport->sendText(frame);
}

// An open web socket isn't enough to send on; the client now waits for the server's open packet.
void SocketIoClient::onOpen() {
    if (_state != State::opening) return;
    _state = State::handshaking;
}

void SocketIoClient::onText(const std::string& text) {
    if (text.empty()) {
        Log::e("socket: an empty frame is no packet; dropped");
        return;
    }
    switch (text[0]) {
        case '0': {  // open
            const Json open = Json::parse(text.substr(1), nullptr, false);
            // Accepted while opening too, so the handshake also works if the packet is handled
            // before onOpen, which then does nothing.
            if (!open.is_object() || (_state != State::handshaking && _state != State::opening)) {
                Log::e("socket: bad open packet; dropped");
                return;
            }
            _pingIntervalMs = open.value("pingInterval", int64_t{25'000});
            _pingTimeoutMs = open.value("pingTimeout", int64_t{20'000});
            _state = State::joining;
            armPingWatch();
            _transport->sendText("4" + encodeSocketIoPacket({0, _nsp, std::nullopt, nullptr}));
            return;
        }
        case '1':  // close
            _transport->close();
            return;
        case '2':  // ping: the server's heartbeat
            // Whatever follows the ping digit is echoed: "2probe" is answered by "3probe".
            _transport->sendText("3" + text.substr(1));
            armPingWatch();
            return;
        case '3':
            return;
        case '4':
            onEnginePacket(text.substr(1));
            return;
        case '6':  // noop
            return;
        default:
            Log::e("socket: a frame that is no packet; dropped");
    }
}

void SocketIoClient::onEnginePacket(const std::string& text) {
    auto packet = parseSocketIoPacket(text);
    if (!packet) {
        Log::e("socket: a message that is no packet; dropped");
        return;
    }
    if (packet->nsp != _nsp) return;
    onPacket(*packet);
}

void SocketIoClient::onPacket(const SocketIoPacket& packet) {
    switch (packet.type) {
        case 0:
            // A repeated connect reply is ignored, so `_onConnect` runs once per join.
            if (_state != State::joining) return;
            _state = State::connected;
            // A successful join restarts the count, so the limit applies to tries without a join
            // in between.
            _attempts = 0;
            // The buffer is emptied before sending starts. The state is already connected, so a
            // later emitEvent sends directly and stays behind these frames.
            for (const std::string& frame : std::exchange(_sendBuffer, {})) _transport->sendText(frame);
            if (_onConnect) _onConnect();
            return;
        case 1:  // the server left the namespace: no reconnection
            // Both are set before the close, which makes onClosed return without a reconnection.
            _wanted = false;
            _state = State::closed;
            _transport->close();
            return;
        case 2: {
            const std::string event = packet.data[0].get<std::string>();
            Json args = Json::array();
            for (size_t i = 1; i < packet.data.size(); ++i) args.push_back(packet.data[i]);
            Ack ack;
            // Without an id the server expects no reply and `ack` stays empty, so handlers must
            // test it before calling.
            if (packet.id) {
                const int64_t id = *packet.id;
                std::weak_ptr<bool> alive = _alive;
                ack = [this, alive, id](const Json& reply) {
                    // A handler may keep the ack and call it later; the reply is dropped if the
                    // client is gone or not connected. A reply that is no array is wrapped: 5 for
                    // id 7 is sent as `43/player,7[5]`.
                    if (!alive.lock() || _state != State::connected) return;
                    _transport->sendText(
                        "4" + encodeSocketIoPacket({3, _nsp, id, reply.is_array() ? reply : Json::array({reply})}));
                };
            }
            const auto it = _handlers.find(event);
            if (it != _handlers.end()) it->second(args, ack);
            return;
        }
        // `_wanted` stays set, so the refusal leads through onClosed to another try and counts
        // towards the limit.
        case 4:
            Log::e("socket: the namespace refused the connection: " + packet.data.dump());
            _transport->close();
            return;
        default:
            return;
    }
}

// Each ping replaces the watch. With the defaults, 25000 + 20000 ms, the link is closed after 45
// seconds without a ping.
void SocketIoClient::armPingWatch() {
    if (_pingWatch) _pingWatch->cancel();
    std::weak_ptr<bool> alive = _alive;
    _pingWatch =
        appClock().startTimer(std::chrono::milliseconds(_pingIntervalMs + _pingTimeoutMs), false, [this, alive] {
            if (!alive.lock()) return;
            Log::e("socket: no ping from the server; closing");
            _transport->close();
        });
}

void SocketIoClient::onClosed(const std::string& why) {
    if (_pingWatch) _pingWatch->cancel();
    if (_state == State::closed) return;
    Log::i("socket closed: " + why);
    _state = State::closed;
    if (_wanted && _options.reconnection) scheduleReconnect();
}

void SocketIoClient::scheduleReconnect() {
    // The state stays closed here, so a later connect() can still open the transport.
    if (_attempts >= _options.reconnectionAttempts) {
        Log::e("socket: gave up after " + std::to_string(_attempts) + " reconnection attempts");
        return;
    }
    ++_attempts;
    const int64_t base = _options.reconnectionDelay.count();
    // The wait doubles up to the maximum. With the defaults it is 1000, 2000, 4000, then 5000 ms,
    // as 8000 is capped; the bound of 10 keeps the shift small for high attempt limits.
    const int64_t delay = std::min<int64_t>(_options.reconnectionDelayMax.count(), base << std::min(_attempts - 1, 10));
    _state = State::waitingToReconnect;
    std::weak_ptr<bool> alive = _alive;
    _reconnectTimer = appClock().startTimer(std::chrono::milliseconds(delay), false, [this, alive] {
        if (!alive.lock() || _state != State::waitingToReconnect) return;
        openTransport();
    });
}

}  // namespace app
