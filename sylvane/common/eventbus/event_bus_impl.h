/*
 * Keeps a list of entries per topic and runs them on publication. The subscribe calls build an
 * Entry with different flags and pass it to Add. Publish copies the list under mu_, then runs the
 * handlers without it, so a handler may itself subscribe, unsubscribe or publish. Asynchronous
 * entries are counted in running_, which WaitAsync and the destructor wait to see at zero.
 */
#pragma once

// The definitions of BasicEventBus. Included only by the .cpp that
// instantiates a bus for its payload type (event_bus.cpp for std::any).

#include <algorithm>

#include "sylvane/common/eventbus/event_bus.h"
#include "sylvane/common/runtime/thread.h"

namespace sylvane::eventbus {

template <class Payload>
BasicEventBus<Payload>::BasicEventBus(std::string worker_name) : workerName_(std::move(worker_name)) {}

template <class Payload>
BasicEventBus<Payload>::~BasicEventBus() {
  WaitAsync();
}

template <class Payload>
clienterror::Error BasicEventBus<Payload>::Add(std::string_view topic, Entry e) {
  // Refuses both a null pointer and a pointer to an empty function, so Publish can call what it
  // finds without checking.
  if (!e.handler || !*e.handler) return ErrHandlerNotCallable;
  std::lock_guard l(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) it = topics_.emplace(std::string(topic), std::vector<Entry>{}).first;
  it->second.push_back(std::move(e));
  return {};
}

template <class Payload>
clienterror::Error BasicEventBus<Payload>::Subscribe(std::string_view topic, HandlerType h) {
  return Add(topic, Entry{std::move(h), false, false, nullptr});
}

template <class Payload>
clienterror::Error BasicEventBus<Payload>::SubscribeAsync(std::string_view topic, HandlerType h, bool transactional) {
  // The mutex belongs to this subscription, so two transactional handlers on one topic do not
  // block each other.
  return Add(topic, Entry{std::move(h), true, false, transactional ? std::make_shared<std::mutex>() : nullptr});
}

template <class Payload>
clienterror::Error BasicEventBus<Payload>::SubscribeOnce(std::string_view topic, HandlerType h) {
  return Add(topic, Entry{std::move(h), false, true, nullptr});
}

template <class Payload>
clienterror::Error BasicEventBus<Payload>::SubscribeOnceAsync(std::string_view topic, HandlerType h) {
  return Add(topic, Entry{std::move(h), true, true, nullptr});
}

template <class Payload>
clienterror::Error BasicEventBus<Payload>::Unsubscribe(std::string_view topic, const HandlerType& h) {
  std::lock_guard l(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end() || it->second.empty()) return ErrTopicWithoutHandlers;
  std::erase_if(it->second, [&](const Entry& e) { return e.handler == h; });
  return {};
}

template <class Payload>
bool BasicEventBus<Payload>::HasCallback(std::string_view topic) const {
  std::lock_guard l(mu_);
  auto it = topics_.find(topic);
  return it != topics_.end() && !it->second.empty();
}

template <class Payload>
void BasicEventBus<Payload>::Publish(std::string_view topic, const Payload& payload) {
  std::vector<Entry> run;
  {
    std::lock_guard l(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    run = it->second;
    // Copying and erasing under one lock gives a once-handler to a single publication, even when
    // two threads publish together.
    std::erase_if(it->second, [](const Entry& e) { return e.once; });
    // Counted before a worker starts, so a WaitAsync right after Publish cannot miss one that has
    // yet to run.
    for (const auto& e : run) running_ += e.async ? 1 : 0;
  }
  for (auto& e : run) {
    if (!e.async) {
      (*e.handler)(payload);
      continue;
    }
    runtime::SpawnDetached(workerName_, [this, e, payload] {
      // Counted down also when the handler throws (the worker's guard logs it).
      struct Done {
        BasicEventBus* bus;
        ~Done() {
          std::lock_guard l(bus->mu_);
          // Notifying under the lock keeps a waiting destructor from finishing before notify_all
          // returns.
          if (--bus->running_ == 0) bus->idle_.notify_all();
        }
      } done{this};
      // Declared after done, so it is unlocked before the count drops.
      std::unique_lock serial = e.serial ? std::unique_lock(*e.serial) : std::unique_lock<std::mutex>();
      (*e.handler)(payload);
    });
  }
}

template <class Payload>
void BasicEventBus<Payload>::WaitAsync() {
  std::unique_lock l(mu_);
  idle_.wait(l, [&] { return running_ == 0; });
}

}  // namespace sylvane::eventbus
