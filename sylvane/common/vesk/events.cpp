#include "sylvane/common/vesk/events.h"

#include <algorithm>

#include "sylvane/common/runtime/thread.h"

namespace sylvane::vesk {

std::string_view EventTypeName(EventType t) {
  switch (t) {
    case EventType::kAuth:
      return "auth";
    case EventType::kRefreshAuth:
      return "refresh_auth";
    case EventType::kDriveQuota:
      return "drive_quota";
  }
  return {};
}

std::string_view AuthStatusName(AuthStatus s) {
  switch (s) {
    case AuthStatus::kExpired:
      return "expired";
    case AuthStatus::kNormal:
      return "normal";
    case AuthStatus::kUserRoleChanged:
      return "user_role_changed";
  }
  return {};
}

EventBus::~EventBus() { WaitAsync(); }

clienterror::Error EventBus::Add(std::string_view topic, Entry e) {
  if (!e.handler || !*e.handler) return ErrHandlerNotCallable;
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) it = topics_.emplace(std::string(topic), std::vector<Entry>{}).first;
  it->second.push_back(std::move(e));
  return {};
}

clienterror::Error EventBus::Subscribe(std::string_view topic, EventHandler h) {
  return Add(topic, Entry{std::move(h), false, false, false, nullptr});
}

clienterror::Error EventBus::SubscribeAsync(std::string_view topic, EventHandler h, bool transactional) {
  return Add(topic,
             Entry{std::move(h), true, false, transactional, transactional ? std::make_shared<std::mutex>() : nullptr});
}

clienterror::Error EventBus::SubscribeOnce(std::string_view topic, EventHandler h) {
  return Add(topic, Entry{std::move(h), false, true, false, nullptr});
}

clienterror::Error EventBus::SubscribeOnceAsync(std::string_view topic, EventHandler h) {
  return Add(topic, Entry{std::move(h), true, true, false, nullptr});
}

clienterror::Error EventBus::Unsubscribe(std::string_view topic, const EventHandler& h) {
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end() || it->second.empty()) return ErrTopicWithoutHandlers;
  auto& list = it->second;
  std::erase_if(list, [&](const Entry& e) { return e.handler == h; });
  return {};
}

bool EventBus::HasCallback(std::string_view topic) const {
  std::lock_guard lock(mu_);
  auto it = topics_.find(topic);
  return it != topics_.end() && !it->second.empty();
}

void EventBus::Publish(std::string_view topic, const Event& event) {
  std::vector<Entry> run;
  {
    std::lock_guard lock(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    run = it->second;
    std::erase_if(it->second, [](const Entry& e) { return e.once; });
    for (const auto& e : run) {
      if (e.async) ++running_;
    }
  }
  for (auto& e : run) {
    if (!e.async) {
      (*e.handler)(event);
      continue;
    }
    runtime::SpawnDetached("vesk-event", [this, e, event] {
      // Counted down also when the handler throws (the worker's guard logs it).
      struct Done {
        EventBus* bus;
        ~Done() {
          std::lock_guard lock(bus->mu_);
          if (--bus->running_ == 0) bus->idle_.notify_all();
        }
      } done{this};
      std::unique_lock serial = e.serial ? std::unique_lock(*e.serial) : std::unique_lock<std::mutex>();
      (*e.handler)(event);
    });
  }
}

void EventBus::WaitAsync() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace sylvane::vesk
