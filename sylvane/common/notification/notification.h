#pragma once

// The process-wide notification loop: messages queued under an event code are
// handed, one at a time on the loop's thread, to every handler of that code.
// Post, AddHandler and RemoveHandler may be called from any thread; handlers
// run on the loop's thread only, and a handler that throws is logged.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/thread.h"

namespace sylvane::notification {

using EventCode = std::uint32_t;
using Data = clienterror::Value;
using CallbackFunc = std::function<void(const Data&)>;

inline constexpr std::size_t kQueueSize = 100;

class NotificationMgr {
 public:
  // `out` receives the "Exit" line when the loop ends (standard output for
  // the process manager).
  explicit NotificationMgr(std::ostream& out);
  ~NotificationMgr();
  NotificationMgr(const NotificationMgr&) = delete;
  NotificationMgr& operator=(const NotificationMgr&) = delete;

  // Makes the queue and starts the dispatch loop; only the first call counts.
  void Start();
  // Closes the queue: waiting messages are still dispatched, then the loop
  // logs "Exit" and ends.
  void Close();
  // Blocks until the loop has ended (returns at once if it never started).
  void Wait();

  // One handler per name within a code; a later one replaces it.
  void AddHandler(EventCode code, std::string name, CallbackFunc fn);
  void RemoveHandler(EventCode code, const std::string& name);
  // Queues a message; blocks while the queue is full. False once closed or
  // before Start.
  bool Post(EventCode code, Data data = {});

 private:
  struct eventMsg {
    EventCode code;
    Data data;
  };
  // Held while the code's handlers run, so a removal from another thread
  // returns only once the handler is no longer running; recursive, so a
  // handler may add or remove handlers of its own code.
  struct eventNotification {
    std::recursive_mutex mu;
    std::map<std::string, CallbackFunc> callbackList;
  };

  void Loop();

  std::ostream& out_;
  std::mutex mu_;  // guards eventList_ and the queue's creation
  std::map<EventCode, std::shared_ptr<eventNotification>> eventList_;
  std::unique_ptr<runtime::Channel<eventMsg>> eventChan_;
  runtime::Thread loop_;
};

// The process's one manager, made on first use; it prints to standard output.
NotificationMgr& GetNotificationMgr();

}  // namespace sylvane::notification
