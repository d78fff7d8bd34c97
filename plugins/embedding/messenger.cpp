#include "plugins/embedding/messenger.h"

#include <cstdio>
#include <utility>

namespace embedding {

std::string MethodReply::debugString() const {
    switch (kind) {
        case Kind::kSuccess:
            return "success " + value.debugString();
        case Kind::kError:
            return "error \"" + code + "\" \"" + message + "\"";
        case Kind::kNotImplemented:
            break;
    }
    return "not implemented";
}

MethodReply MethodReply::success(Value v) {
    MethodReply reply;
    reply.kind = Kind::kSuccess;
    reply.value = std::move(v);
    return reply;
}

MethodReply MethodReply::failure(std::string code, std::string message, Value details) {
    MethodReply reply;
    reply.kind = Kind::kError;
    reply.code = std::move(code);
    reply.message = std::move(message);
    reply.details = std::move(details);
    return reply;
}

// Out of line: g++ 12 at -O3 takes the moved-from variant inlined into
// callers for an uninitialised one.
void MethodResult::success(Value value) { answer(MethodReply::success(std::move(value))); }
void MethodResult::error(std::string code, std::string message, Value details) {
    answer(MethodReply::failure(std::move(code), std::move(message), std::move(details)));
}
void MethodResult::notImplemented() { answer(MethodReply{}); }

struct MethodResult::State {
    std::mutex mutex;
    std::function<void(MethodReply)> deliver;
    bool answered = false;

    ~State() {
        if (!answered && deliver) deliver(MethodReply::failure("no answer", "the handler dropped the call"));
    }
};

MethodResult::MethodResult(std::function<void(MethodReply)> deliver) : _state(std::make_shared<State>()) {
    _state->deliver = std::move(deliver);
}

void MethodResult::answer(MethodReply reply) {
    std::function<void(MethodReply)> deliver;
    {
        std::lock_guard lock(_state->mutex);
        if (_state->answered) {
            std::fprintf(stderr, "embedding: second answer dropped: %s\n", reply.debugString().c_str());
            return;
        }
        _state->answered = true;
        deliver = std::move(_state->deliver);
    }
    if (deliver) deliver(std::move(reply));
}

bool MethodResult::answered() const {
    std::lock_guard lock(_state->mutex);
    return _state->answered;
}

Messenger::Messenger(std::shared_ptr<MainThread> mainThread) : _main(std::move(mainThread)) {}

Messenger::~Messenger() { close(); }

void Messenger::close() {
    std::lock_guard lock(_tables->mutex);
    _tables->handlers.clear();
    _tables->receivers.clear();
}

void Messenger::setCallHandler(const std::string& channel, CallHandler handler) {
    std::lock_guard lock(_tables->mutex);
    if (handler) {
        _tables->handlers[channel] = std::make_shared<CallHandler>(std::move(handler));
    } else {
        _tables->handlers.erase(channel);
    }
}

bool Messenger::hasCallHandler(const std::string& channel) const {
    std::lock_guard lock(_tables->mutex);
    return _tables->handlers.count(channel) != 0;
}

void Messenger::invoke(const std::string& channel, MethodCall call, ReplyHandler onReply) {
    _main->post(
        [main = _main, tables = _tables, channel, call = std::move(call), onReply = std::move(onReply)]() mutable {
            dispatch(main, *tables, channel, call, std::move(onReply));
        });
}

void Messenger::dispatch(const std::shared_ptr<MainThread>& main, Tables& tables, const std::string& channel,
                         const MethodCall& call, ReplyHandler onReply) {
    std::shared_ptr<CallHandler> handler;
    {
        std::lock_guard lock(tables.mutex);
        auto it = tables.handlers.find(channel);
        if (it != tables.handlers.end()) handler = it->second;
    }
    // The answer travels back in a turn of its own, whoever gives it.
    MethodResult result([main, onReply = std::move(onReply)](MethodReply reply) mutable {
        main->post([onReply = std::move(onReply), reply = std::move(reply)] {
            if (onReply) onReply(reply);
        });
    });
    if (!handler) {
        result.notImplemented();
        return;
    }
    (*handler)(call, std::move(result));
}

void Messenger::setEventReceiver(const std::string& channel, EventReceiver receiver) {
    std::lock_guard lock(_tables->mutex);
    if (receiver) {
        _tables->receivers[channel] = std::make_shared<EventReceiver>(std::move(receiver));
    } else {
        _tables->receivers.erase(channel);
    }
}

void Messenger::sendEvent(const std::string& channel, Event event) {
    _main->post([tables = _tables, channel, event = std::move(event)] { deliver(*tables, channel, event); });
}

void Messenger::deliver(Tables& tables, const std::string& channel, const Event& event) {
    std::shared_ptr<EventReceiver> receiver;
    {
        std::lock_guard lock(tables.mutex);
        auto it = tables.receivers.find(channel);
        if (it != tables.receivers.end()) receiver = it->second;
    }
    if (receiver) (*receiver)(event);
}

}  // namespace embedding
