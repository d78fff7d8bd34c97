#pragma once

// Method and event channels over the messenger, plug-in side. A method
// channel hands each call to one handler, which answers exactly once
// (MethodResult). An event channel serves "listen" and "cancel" calls from
// the UI side with a stream handler; while the UI listens the handler holds
// an EventSink whose events reach the UI's receiver in order. Main thread
// only, except EventSink, whose calls may come from any thread.
//
//   EventChannel channel(messenger, name);
//   channel.setStreamHandler(handler);      // handler->onListen(args, sink)
//   ...; sink->success(ValueMap{{"event", "onStart"}});
//   channel.setStreamHandler(nullptr);      // stops serving listen/cancel

#include <memory>
#include <optional>
#include <string>

#include "plugins/embedding/messenger.h"

namespace embedding {

class MethodChannel {
public:
    MethodChannel(Messenger& messenger, std::string name) : _messenger(messenger), _name(std::move(name)) {}
    const std::string& name() const { return _name; }
    // An empty handler stops serving the channel.
    void setMethodCallHandler(Messenger::CallHandler handler) { _messenger.setCallHandler(_name, std::move(handler)); }

private:
    Messenger& _messenger;
    std::string _name;
};

// What the UI side receives on an event channel.
class EventSink {
public:
    EventSink(std::shared_ptr<MainThread> main, std::weak_ptr<Messenger> messenger, std::string channel);
    void success(Value value);
    void error(std::string code, std::string message, Value details = {});
    void endOfStream();

private:
    std::shared_ptr<MainThread> _main;
    std::weak_ptr<Messenger> _messenger;
    std::string _channel;
};

class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    // The UI starts listening; an error answer refuses.
    virtual std::optional<MethodReply> onListen(const Value& arguments, std::shared_ptr<EventSink> sink) = 0;
    virtual std::optional<MethodReply> onCancel(const Value& arguments) = 0;
};

class EventChannel {
public:
    // The messenger is held weakly: sinks outliving it drop their events.
    EventChannel(std::shared_ptr<Messenger> messenger, std::string name);
    ~EventChannel();
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    const std::string& name() const { return _name; }
    // Null removes the handler; later "listen" calls are answered
    // not-implemented.
    void setStreamHandler(std::shared_ptr<StreamHandler> handler);

private:
    std::weak_ptr<Messenger> _messenger;
    std::shared_ptr<MainThread> _main;
    std::string _name;
    bool _hasHandler = false;
};

// The UI side of an event channel: starts and stops listening. Events that
// the handler sends from within onListen arrive before the reply to "listen".
void listenToEvents(Messenger& messenger, const std::string& channel, Messenger::EventReceiver receiver,
                    Messenger::ReplyHandler onReply = {});
void cancelEvents(Messenger& messenger, const std::string& channel, Messenger::ReplyHandler onReply = {});

}  // namespace embedding
