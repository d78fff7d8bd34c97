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
#include "sylvane/common/eventbus/event_bus.h"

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

// The bus's own codes, under the facade's names.
inline const clienterror::Code& ErrHandlerNotCallable = eventbus::ErrHandlerNotCallable;
inline const clienterror::Code& ErrTopicWithoutHandlers = eventbus::ErrTopicWithoutHandlers;

// The facade's bus: its asynchronous handlers run on "vesk-event" workers.
class EventBus final : public eventbus::BasicEventBus<Event> {
 public:
  EventBus() : BasicEventBus("vesk-event") {}
};

}  // namespace sylvane::vesk
