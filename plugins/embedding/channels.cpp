/*
 * Runs event streams over the messenger's plain method calls. The UI side sets a receiver and
 * sends "listen" on the channel's name; the handler gets a sink, and its events travel back to the
 * receiver under that same name. Channel and sink hold the messenger weakly, so once it is gone
 * their calls do nothing.
 */
#include "plugins/embedding/channels.h"

#include <utility>

namespace embedding {

EventSink::EventSink(std::shared_ptr<MainThread> main, std::weak_ptr<Messenger> messenger, std::string channel)
    : _main(std::move(main)), _messenger(std::move(messenger)), _channel(std::move(channel)) {}

void EventSink::success(Value value) {
    if (auto messenger = _messenger.lock())
        messenger->sendEvent(_channel, Event{Event::Kind::kData, std::move(value), {}, {}, {}});
}

void EventSink::error(std::string code, std::string message, Value details) {
    if (auto messenger = _messenger.lock()) {
        messenger->sendEvent(_channel,
                             Event{Event::Kind::kError, {}, std::move(code), std::move(message), std::move(details)});
    }
}

void EventSink::endOfStream() {
    if (auto messenger = _messenger.lock()) messenger->sendEvent(_channel, Event{Event::Kind::kEnd, {}, {}, {}, {}});
}

EventChannel::EventChannel(std::shared_ptr<Messenger> messenger, std::string name)
    : _messenger(messenger), _main(messenger->mainThreadPtr()), _name(std::move(name)) {}

EventChannel::~EventChannel() {
    // Without the flag, a channel that served nothing would clear a handler set by another object
    // on the same name.
    if (_hasHandler) setStreamHandler(nullptr);
}

void EventChannel::setStreamHandler(std::shared_ptr<StreamHandler> handler) {
    auto messenger = _messenger.lock();
    if (!messenger) return;
    _hasHandler = handler != nullptr;
    if (!handler) {
        messenger->setCallHandler(_name, {});
        return;
    }
    // The messenger stores the lambda below, so a strong pointer in it would keep the messenger
    // alive through itself.
    std::weak_ptr<Messenger> weakMessenger = messenger;
    messenger->setCallHandler(
        _name, [handler, weakMessenger, main = _main, name = _name](const MethodCall& call, MethodResult result) {
            std::optional<MethodReply> refusal;
            if (call.method == "listen") {
                refusal = handler->onListen(call.arguments, std::make_shared<EventSink>(main, weakMessenger, name));
            } else if (call.method == "cancel") {
                refusal = handler->onCancel(call.arguments);
            } else {
                result.notImplemented();
                return;
            }
            // An empty optional means accepted and is answered with a null success; a reply is
            // passed on as it stands.
            if (refusal) {
                result.answer(std::move(*refusal));
            } else {
                result.success();
            }
        });
}

void listenToEvents(Messenger& messenger, const std::string& channel, Messenger::EventReceiver receiver,
                    Messenger::ReplyHandler onReply) {
    messenger.setEventReceiver(channel, std::move(receiver));
    messenger.invoke(channel, {"listen", {}}, std::move(onReply));
}

void cancelEvents(Messenger& messenger, const std::string& channel, Messenger::ReplyHandler onReply) {
    // Removed first, since the sink can still send until the "cancel" call reaches the handler.
    messenger.setEventReceiver(channel, {});
    messenger.invoke(channel, {"cancel", {}}, std::move(onReply));
}

}  // namespace embedding
