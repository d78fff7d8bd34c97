#pragma once

// The facade's authentication events and its in-process bus. Publish runs
// the synchronous handlers of a topic on the publisher's thread and each
// asynchronous one on a worker of its own (one after another per handler
// when transactional); once-handlers run for the first publication only.
// Handlers are compared by identity (the pointer). Thread-safe.
//
//   auto h = MakeHandler([](const Event& e) { ... });
//   bus.Subscribe("auth", h);
//   bus.Publish("auth", Event{...});

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::vesk {

enum class EventType : int { kAuth = 0, kRefreshAuth = 1, kDriveQuota = 2 };
enum class AuthStatus : int { kExpired = 0, kNormal = 1, kUserRoleChanged = 2 };

// The topic of an event type; empty outside the table.
std::string_view EventTypeName(EventType t);
std::string_view AuthStatusName(AuthStatus s);

struct AuthStatusEventData {
  std::string DomainID;
  std::string UserID;
  AuthStatus Status = AuthStatus::kExpired;
};
struct AuthRefreshEventData {
  std::string DomainID;
  std::string UserID;
};

struct Event {
  vesk::EventType EventType = EventType::kAuth;
  std::variant<std::monostate, AuthStatusEventData, AuthRefreshEventData> EventData;
};

using EventHandler = std::shared_ptr<const std::function<void(const Event&)>>;
inline EventHandler MakeHandler(std::function<void(const Event&)> fn) {
  return std::make_shared<const std::function<void(const Event&)>>(std::move(fn));
}

inline const clienterror::Code ErrHandlerNotCallable{"handler is not callable"};
inline const clienterror::Code ErrTopicWithoutHandlers{"topic doesn't exist"};

class EventBus {
 public:
  EventBus() = default;
  ~EventBus();  // waits for running asynchronous handlers
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  clienterror::Error Subscribe(std::string_view topic, EventHandler h);
  clienterror::Error SubscribeAsync(std::string_view topic, EventHandler h, bool transactional);
  clienterror::Error SubscribeOnce(std::string_view topic, EventHandler h);
  clienterror::Error SubscribeOnceAsync(std::string_view topic, EventHandler h);
  clienterror::Error Unsubscribe(std::string_view topic, const EventHandler& h);
  bool HasCallback(std::string_view topic) const;
  void Publish(std::string_view topic, const Event& event);
  // Blocks until every asynchronous handler started so far has returned.
  void WaitAsync();

 private:
  struct Entry {
    EventHandler handler;
    bool async = false;
    bool once = false;
    bool transactional = false;
    std::shared_ptr<std::mutex> serial;  // transactional handlers run one at a time
  };
  clienterror::Error Add(std::string_view topic, Entry e);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  std::map<std::string, std::vector<Entry>, std::less<>> topics_;
};

}  // namespace sylvane::vesk
