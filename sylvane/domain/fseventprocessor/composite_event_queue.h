#pragma once

// One side's merger: turns the side's retry, full-scan, notify and
// operation-done queues into one stream. Retry events come first, then
// full-scan, then notify events; operation-done events only when none of the
// other three has one ready. A queue whose stream has ended is left out; the
// merged stream ends when all four have ended, on Close, or on a failure.
// Start once; Close (idempotent, any thread) cancels and joins the thread.

#include <memory>
#include <mutex>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/domain/fseventqueue/event_queue.h"

namespace sylvane::fseventprocessor {

class CompositeEventQueue {
 public:
  CompositeEventQueue(std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
                      std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
                      std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
                      std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, log::Logger logger);
  ~CompositeEventQueue();
  CompositeEventQueue(const CompositeEventQueue&) = delete;
  CompositeEventQueue& operator=(const CompositeEventQueue&) = delete;

  void Start();
  // The merged stream: hands over one event at a time; closed at the end.
  runtime::Channel<fsevent::EventPtr> EventChan() const { return outChannel_; }
  void Close();

 private:
  void run();

  runtime::CancelableContext ctx_;
  std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue_;
  std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue_;
  std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue_;
  std::shared_ptr<fseventqueue::EventQueue> retryEventQueue_;
  runtime::Channel<fsevent::EventPtr> outChannel_;
  log::Logger logger_;
  std::mutex threadMu_;
  // Last: the merger thread uses every member above.
  runtime::Thread thread_;
};

std::unique_ptr<CompositeEventQueue> NewCompositeEventQueue(
    std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, log::Logger logger);

}  // namespace sylvane::fseventprocessor
