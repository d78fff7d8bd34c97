/*
 * Runs handlers for queued events on a single thread. Post puts a message in the queue, and Loop
 * takes it out, looks up the entry for its code and calls that entry's handlers. The manager's
 * lock covers the map and the queue pointer, each entry's lock its handlers; the manager's is
 * always released before an entry's is taken.
 */
#include "sylvane/common/notification/notification.h"

#include <exception>
#include <iostream>

#include "sylvane/common/log/logger.h"

namespace sylvane::notification {

NotificationMgr::NotificationMgr(std::ostream& out) : out_(out) {}

NotificationMgr::~NotificationMgr() {
  // Must come before Wait: the loop ends only once the queue is closed.
  Close();
  Wait();
}

void NotificationMgr::Start() {
  std::lock_guard lock(mu_);
  // The queue is never reset, so Start after Close does nothing either.
  if (eventChan_) return;
  // Made before the thread, since Loop uses the queue pointer without taking the lock.
  eventChan_ = std::make_unique<runtime::Channel<eventMsg>>(kQueueSize);
  loop_ = runtime::Thread("notification", [this] { Loop(); });
}

void NotificationMgr::Close() {
  std::lock_guard lock(mu_);
  if (eventChan_) eventChan_->Close();
}

void NotificationMgr::Wait() {
  // Joins without holding mu_, which the loop needs for each message it still has to drain.
  if (loop_.Joinable()) loop_.Join();
}

void NotificationMgr::AddHandler(EventCode code, std::string name, CallbackFunc fn) {
  std::shared_ptr<eventNotification> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = eventList_[code];
    if (!slot) slot = std::make_shared<eventNotification>();
    entry = slot;
  }
  // Taken only after mu_ is released: a running handler holds this lock and may itself need mu_ to
  // add a handler or post, so holding both here could deadlock.
  std::lock_guard lock(entry->mu);
  entry->callbackList.insert_or_assign(std::move(name), std::move(fn));
}

void NotificationMgr::RemoveHandler(EventCode code, const std::string& name) {
  std::shared_ptr<eventNotification> entry;
  {
    std::lock_guard lock(mu_);
    auto it = eventList_.find(code);
    if (it == eventList_.end()) return;
    entry = it->second;
  }
  std::lock_guard lock(entry->mu);
  entry->callbackList.erase(name);
}

bool NotificationMgr::Post(EventCode code, Data data) {
  runtime::Channel<eventMsg>* chan = nullptr;
  {
    std::lock_guard lock(mu_);
    chan = eventChan_.get();
  }
  // Sent outside the lock, because a full queue blocks and the loop needs mu_ to make room.
  return chan != nullptr && chan->SendUncancellable(eventMsg{code, std::move(data)}).has_value();
}

void NotificationMgr::Loop() {
  for (;;) {
    auto msg = eventChan_->ReceiveUncancellable();  // ends on Close
    if (!msg) break;                                // closed and drained
    std::shared_ptr<eventNotification> entry;
    {
      std::lock_guard lock(mu_);
      auto it = eventList_.find(msg->code);
      if (it != eventList_.end()) entry = it->second;
    }
    if (!entry) continue;
    log::Debugf("notify", log::Uint32("Code", msg->code), log::Any("Data", msg->data));
    std::lock_guard lock(entry->mu);
    // A handler may change the handlers: run over a copy, skipping those
    // removed on the way.
    const auto handlers = entry->callbackList;
    // The copy also keeps a handler's function alive while it removes itself. A handler added
    // meanwhile first runs for the next message.
    for (const auto& [name, fn] : handlers) {
      if (!entry->callbackList.contains(name)) continue;
      // A failing handler must not end the loop for every other code.
      try {
        fn(msg->data);
      } catch (const std::exception& e) {
        log::Errorf("NotifyHandlerPanic", log::Uint32("Code", msg->code), log::String("Handler", name),
                    log::String("error", e.what()));
      } catch (...) {
        log::Errorf("NotifyHandlerPanic", log::Uint32("Code", msg->code), log::String("Handler", name));
      }
    }
  }
  log::Infof("Exit");
  out_ << "Exit\n" << std::flush;
}

NotificationMgr& GetNotificationMgr() {
  // Never deleted, so process exit does not wait for the loop through the destructor.
  static NotificationMgr* mgr = new NotificationMgr(std::cout);  // lives for the whole process
  return *mgr;
}

}  // namespace sylvane::notification
