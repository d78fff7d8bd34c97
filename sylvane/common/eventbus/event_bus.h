#pragma once

// An in-process publish/subscribe bus with topics named by text and
// payloads of any type (the publisher and the subscribers agree on it per
// topic). Publish runs the synchronous handlers of a topic on the
// publisher's thread and each asynchronous one on a named worker of its own,
// so a slow subscriber never holds up a publisher. Handlers are compared by
// identity (the pointer). Thread-safe; the destructor waits for running
// asynchronous handlers.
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

using Handler = std::shared_ptr<const std::function<void(const std::any&)>>;
inline Handler MakeHandler(std::function<void(const std::any&)> fn) {
  return std::make_shared<const std::function<void(const std::any&)>>(std::move(fn));
}

inline const clienterror::Code ErrHandlerNotCallable{"handler is not callable"};
inline const clienterror::Code ErrTopicWithoutHandlers{"topic doesn't exist"};

class EventBus {
 public:
  EventBus() = default;
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  clienterror::Error Subscribe(std::string_view topic, Handler h);
  // `transactional`: publications reach this handler one after another.
  clienterror::Error SubscribeAsync(std::string_view topic, Handler h, bool transactional);
  clienterror::Error SubscribeOnce(std::string_view topic, Handler h);
  clienterror::Error SubscribeOnceAsync(std::string_view topic, Handler h);
  clienterror::Error Unsubscribe(std::string_view topic, const Handler& h);
  bool HasCallback(std::string_view topic) const;
  void Publish(std::string_view topic, const std::any& payload);
  // Blocks until every asynchronous handler started so far has returned.
  void WaitAsync();

 private:
  struct Entry {
    Handler handler;
    bool async = false;
    bool once = false;
    std::shared_ptr<std::mutex> serial;  // set for transactional handlers
  };
  clienterror::Error Add(std::string_view topic, Entry e);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  std::map<std::string, std::vector<Entry>, std::less<>> topics_;
};

}  // namespace sylvane::eventbus
