#pragma once

// The in-process messenger between the UI side and the plug-ins, keyed by
// full channel name. The UI side invokes methods and receives events; the
// plug-in side handles calls and sends events. Everything is delivered on the
// main thread in a later loop turn, in order: a call reaches its handler one
// turn after invoke(), its answer reaches the caller a turn after it was
// given, and the events of one channel arrive in the order they were sent.
// invoke() and sendEvent() may be called from any thread; handlers and
// receivers are set and run on the main thread.
//
//   messenger.setCallHandler("x/y", [](const MethodCall& c, MethodResult r) { r.success(true); });
//   messenger.invoke("x/y", {"init", {}}, [](const MethodReply& reply) { ... });

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/embedding/main_thread.h"
#include "plugins/embedding/value.h"

namespace embedding {

struct MethodCall {
    std::string method;
    Value arguments;
};

// One answer to a call: a value, an error (code, message, details) or the
// not-implemented answer.
struct MethodReply {
    enum class Kind { kSuccess, kError, kNotImplemented };
    Kind kind = Kind::kNotImplemented;
    Value value;
    std::string code;
    std::string message;
    Value details;

    static MethodReply success(Value v);
    static MethodReply failure(std::string code, std::string message, Value details = {});
    std::string debugString() const;
};

// The answer function a handler gets. Copies share one answer: the first
// answer wins, later ones are logged and dropped. A call whose last copy goes
// away unanswered is answered with the error "no answer", so no caller waits
// forever.
class MethodResult {
public:
    explicit MethodResult(std::function<void(MethodReply)> deliver);
    void success(Value value = {});
    void error(std::string code, std::string message, Value details = {});
    void notImplemented();
    void answer(MethodReply reply);
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// One event of an event channel: a value, an error or the end of the stream.
struct Event {
    enum class Kind { kData, kError, kEnd };
    Kind kind = Kind::kData;
    Value value;
    std::string code;
    std::string message;
    Value details;
};

class Messenger {
public:
    using CallHandler = std::function<void(const MethodCall&, MethodResult)>;
    using ReplyHandler = std::function<void(const MethodReply&)>;
    using EventReceiver = std::function<void(const Event&)>;

    explicit Messenger(std::shared_ptr<MainThread> mainThread);
    ~Messenger();

    // Plug-in side. An empty handler removes the channel's handler.
    void setCallHandler(const std::string& channel, CallHandler handler);
    bool hasCallHandler(const std::string& channel) const;
    void sendEvent(const std::string& channel, Event event);

    // UI side. A call on a channel without a handler is answered
    // not-implemented. An empty receiver stops receiving.
    void invoke(const std::string& channel, MethodCall call, ReplyHandler onReply);
    void setEventReceiver(const std::string& channel, EventReceiver receiver);

    MainThread& mainThread() const { return *_main; }
    const std::shared_ptr<MainThread>& mainThreadPtr() const { return _main; }

    // Drops every handler and receiver: from then on calls are answered
    // not-implemented and events go nowhere. The registry closes it when
    // its plug-ins are gone; objects of the UI may still call it in the
    // loop's last turns.
    void close();

private:
    // Shared with the posted tasks, so a task that runs after the messenger
    // is gone finds empty tables.
    struct Tables {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<CallHandler>> handlers;
        std::map<std::string, std::shared_ptr<EventReceiver>> receivers;
    };
    static void dispatch(const std::shared_ptr<MainThread>& main, Tables& tables, const std::string& channel,
                         const MethodCall& call, ReplyHandler onReply);
    static void deliver(Tables& tables, const std::string& channel, const Event& event);

    std::shared_ptr<MainThread> _main;
    std::shared_ptr<Tables> _tables = std::make_shared<Tables>();
};

}  // namespace embedding
