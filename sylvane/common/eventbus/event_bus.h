#pragma once

// An in-process publish/subscribe bus with topics named by text. Publish
// runs the synchronous handlers of a topic on the publisher's thread and
// each asynchronous one on a named worker of its own, so a slow subscriber
// never holds up a publisher (transactional ones one publication at a
// time); once-handlers run for the first publication only. Handlers are
// compared by identity (the pointer). Thread-safe; the destructor waits
// for running asynchronous handlers.
//
// `EventBus` carries payloads of any type (publisher and subscribers agree
// on it per topic); a package with one payload type of its own instantiates
// `BasicEventBus<Payload>` in its .cpp with event_bus_impl.h.
//
//   auto h = eventbus::MakeHandler([](const std::any& a) { ... });
//   bus.SubscribeAsync("EngineAbnormalStop", h, false);
//   bus.Publish("EngineAbnormalStop", std::any(mapping));

#include <any>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::eventbus {

template <class Payload>
using HandlerOf = std::shared_ptr<const std::function<void(const Payload&)>>;
using Handler = HandlerOf<std::any>;
inline Handler MakeHandler(std::function<void(const std::any&)> fn) {
  return std::make_shared<const std::function<void(const std::any&)>>(std::move(fn));
}

inline const clienterror::Code ErrHandlerNotCallable{"handler is not callable"};
inline const clienterror::Code ErrTopicWithoutHandlers{"topic doesn't exist"};

template <class Payload>
class BasicEventBus {
 public:
  using HandlerType = HandlerOf<Payload>;

  // `worker_name`: the name of the threads that run asynchronous handlers.
  explicit BasicEventBus(std::string worker_name = "eventbus-handler");
  ~BasicEventBus();
  BasicEventBus(const BasicEventBus&) = delete;
  BasicEventBus& operator=(const BasicEventBus&) = delete;

  clienterror::Error Subscribe(std::string_view topic, HandlerType h);
  clienterror::Error SubscribeAsync(std::string_view topic, HandlerType h, bool transactional);
  clienterror::Error SubscribeOnce(std::string_view topic, HandlerType h);
  clienterror::Error SubscribeOnceAsync(std::string_view topic, HandlerType h);
  clienterror::Error Unsubscribe(std::string_view topic, const HandlerType& h);
  bool HasCallback(std::string_view topic) const;
  void Publish(std::string_view topic, const Payload& payload);
  // Blocks until every asynchronous handler started so far has returned.
  void WaitAsync();

 private:
  struct Entry {
    HandlerType handler;
    bool async = false;
    bool once = false;
    std::shared_ptr<std::mutex> serial;  // set for transactional handlers
  };
  clienterror::Error Add(std::string_view topic, Entry e);

  std::string workerName_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  std::map<std::string, std::vector<Entry>, std::less<>> topics_;
};

extern template class BasicEventBus<std::any>;
using EventBus = BasicEventBus<std::any>;

}  // namespace sylvane::eventbus
