#include "sylvane/common/eventbus/event_bus.h"

#include <algorithm>

#include "sylvane/common/runtime/thread.h"

namespace sylvane::eventbus {

EventBus::~EventBus() { WaitAsync(); }

clienterror::Error EventBus::Add(std::string_view topic, Entry e) {
  if (!e.handler || !*e.handler) return ErrHandlerNotCallable;
  std::lock_guard l(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) it = topics_.emplace(std::string(topic), std::vector<Entry>{}).first;
  it->second.push_back(std::move(e));
  return {};
}

clienterror::Error EventBus::Subscribe(std::string_view topic, Handler h) {
  return Add(topic, Entry{std::move(h), false, false, nullptr});
}

clienterror::Error EventBus::SubscribeAsync(std::string_view topic, Handler h, bool transactional) {
  return Add(topic, Entry{std::move(h), true, false, transactional ? std::make_shared<std::mutex>() : nullptr});
}

clienterror::Error EventBus::SubscribeOnce(std::string_view topic, Handler h) {
  return Add(topic, Entry{std::move(h), false, true, nullptr});
}

clienterror::Error EventBus::SubscribeOnceAsync(std::string_view topic, Handler h) {
  return Add(topic, Entry{std::move(h), true, true, nullptr});
}

clienterror::Error EventBus::Unsubscribe(std::string_view topic, const Handler& h) {
  std::lock_guard l(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return ErrTopicWithoutHandlers;
  auto& list = it->second;
  std::erase_if(list, [&](const Entry& e) { return e.handler == h; });
  if (list.empty()) topics_.erase(it);
  return {};
}

bool EventBus::HasCallback(std::string_view topic) const {
  std::lock_guard l(mu_);
  auto it = topics_.find(topic);
  return it != topics_.end() && !it->second.empty();
}

void EventBus::Publish(std::string_view topic, const std::any& payload) {
  std::vector<Entry> run;
  {
    std::lock_guard l(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    run = it->second;
    std::erase_if(it->second, [](const Entry& e) { return e.once; });
    if (it->second.empty()) topics_.erase(it);
    for (const auto& e : run) running_ += e.async ? 1 : 0;
  }
  for (auto& e : run) {
    if (!e.async) {
      (*e.handler)(payload);
      continue;
    }
    runtime::SpawnDetached("eventbus-handler", [this, e, payload] {
      struct Done {
        EventBus* bus;
        ~Done() {
          std::lock_guard l(bus->mu_);
          if (--bus->running_ == 0) bus->idle_.notify_all();
        }
      } done{this};
      if (e.serial) {
        std::lock_guard serial(*e.serial);
        (*e.handler)(payload);
      } else {
        (*e.handler)(payload);
      }
    });
  }
}

void EventBus::WaitAsync() {
  std::unique_lock l(mu_);
  idle_.wait(l, [&] { return running_ == 0; });
}

}  // namespace sylvane::eventbus
