#include "app/lib/socket_controller/socket_controller.h"

#include <exception>

#include "app/lib/utils/event_bus.h"
#include "app/lib/utils/log.h"

namespace app {

SocketController& SocketController::instance() {
    static SocketController controller;
    return controller;
}

void SocketController::reset() {
    _socket.reset();
    _uuid.clear();
    _authenticated = false;
    _pending.clear();
}

void SocketController::initSocket(std::optional<int64_t> port, std::optional<std::string> uuid) {
    if (!port || *port <= 0 || *port > 65535) {
        Log::e("没有端口号");
        return;
    }
    if (!_hooks.makeTransport) {
        Log::e("socket: no transport");
        return;
    }
    _uuid = uuid.value_or("");
    SocketIoOptions options;
    // The host listens on the loopback address only.
    options.url = "http://127.0.0.1:" + std::to_string(*port) + "/player";
    options.reconnectionAttempts = 10;
    _socket = std::make_unique<SocketIoClient>(_hooks.makeTransport(), options);
    _socket->on("connected", [this](const Json&, SocketIoClient::Ack ack) {
        Log::i("socket connected");
        Json reply = Json::object();
        reply["uuid"] = _uuid.empty() ? Json(nullptr) : Json(_uuid);
        if (ack) ack(Json::array({reply}));
    });
    _socket->on("authResponse", [this](const Json& args, SocketIoClient::Ack) { onAuthResponse(args); });
    _socket->on("changeVideo", [this](const Json& args, SocketIoClient::Ack) { onChangeVideo(args); });
    _socket->on("subtitlesSelectorResult", [this](const Json& args, SocketIoClient::Ack) {
        const Json data = args.empty() ? Json(nullptr) : args[0];
        Log::i("_subtitlesSelectorResult socket receive, " + data.dump());
        if (_hooks.bringToFront) _hooks.bringToFront();
        if (_hooks.focusPlayer) _hooks.focusPlayer();
        eventBus().emitEvent("_subtitlesSelectorResult", data);
    });
    for (const char* command : {"logout", "exit"}) {
        _socket->on(command, [this](const Json&, SocketIoClient::Ack) {
            if (_hooks.exitProcess) _hooks.exitProcess(0);
        });
    }
    _socket->connect();
}

void SocketController::onAuthResponse(const Json& args) {
    Log::i("_authResponse socket receive");
    const Json data = args.empty() ? Json(nullptr) : args[0];
    if (!data.is_object() || !data.contains("success") || !data["success"].is_boolean()) {
        Log::e("authResponse without a boolean \"success\": " + data.dump());
        return;
    }
    if (!data["success"].get<bool>()) {
        _socket->disconnect();
        _socket->connect();
        return;
    }
    _authenticated = true;
    auto pending = std::move(_pending);
    _pending.clear();
    for (const auto& [type, payload] : pending) sendMessage(type, payload);
}

void SocketController::onChangeVideo(const Json& args) {
    Log::i("_changeVideo socket receive");
    const Json data = args.empty() ? Json(nullptr) : args[0];
    auto video = decodeRecord<SimpleVideoFileModel>(data);
    if (!video) {
        Log::e("切换视频数据error, " + video.error());
        return;
    }
    if (_hooks.bringToFront) _hooks.bringToFront();
    if (_hooks.focusPlayer) _hooks.focusPlayer();
    if (_hooks.changeVideo) _hooks.changeVideo(*video);
}

void SocketController::sendMessage(const std::string& type, const std::optional<Json>& payload) {
    if (!_authenticated) _pending.emplace_back(type, payload);
    if (!_socket) {
        Log::e("尚未连接");
        return;
    }
    try {
        Json line = Json::object();
        line["type"] = type;
        if (payload) line["payload"] = *payload;
        Log::i("socket send:" + line.dump());
        _socket->emitEvent(type, Json::array({payload ? *payload : Json(nullptr)}));
    } catch (const std::exception& e) {
        Log::e(std::string("Cannot send message. ") + e.what());
    }
}

void UserTrack::click(const std::string& action, const std::optional<Json>& args) {
    Log::print("<<<<< click:<<<< " + action + ", " + (args ? args->dump() : "null"));
    Json record = Json::object();
    record["action"] = action;
    record["type"] = "CLK";
    record["scene"] = "Page_video_detail_new";
    record["args"] = args ? *args : Json(nullptr);
    SocketController::instance().sendMessage("gllog", record);
}

void UserTrack::exposure() {
    Log::print("<<<<< exposure:<<<< Exposure-_video_detail_new, null");
    Json record = Json::object();
    record["action"] = "Exposure-_video_detail_new";
    record["type"] = "EXP";
    record["scene"] = "Page_video_detail_new";
    record["args"] = nullptr;
    SocketController::instance().sendMessage("gllog", record);
}

}  // namespace app
