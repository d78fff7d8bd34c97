#pragma once

// The side event processors: each drains its side's four queues (through its
// merger) in passes. A pass runs on the calling thread, hands each event to
// the side's event handler, and delivers the pass's change tree through
// WaitChangeTree. One pass at a time per processor; Stop may come from any
// other thread and waits for a running pass to end. After Stop no pass
// delivers a tree and WaitChangeTree returns null at once.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/changedtree/change_tree.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/fseventprocessor/composite_event_queue.h"
#include "sylvane/domain/fseventprocessor/event_handler.h"
#include "sylvane/domain/fseventprocessor/process_ctrl.h"
#include "sylvane/domain/fseventqueue/event_queue.h"

namespace sylvane::fseventprocessor {

// Called on the pass thread after an event has been dealt with.
using EventProcessCallback = std::function<void(const fsevent::EventPtr&)>;

// A handling chain came back to an event it had already seen.
inline const ::sylvane::clienterror::Code ErrEventProcessCircled{"ErrEventProcessCircled"};

// The circle-check key: type name, action name, path and move-from path.
std::string EventCircleKey(const fsevent::Event& evt);

class BaseEventProcessor {
 public:
  // Builds and starts the merger over the four queues. A wait duration that
  // is not above 0 becomes 1 s: the quiet time within which a pass's cut
  // counts as made while changes were still coming.
  BaseEventProcessor(std::int64_t maxProcessCnt, std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
                     std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
                     std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue, runtime::Duration waitDuration,
                     std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, log::Logger logger,
                     EventHandlerPtr evtHandler, EventProcessCallback processCallback);
  ~BaseEventProcessor();
  BaseEventProcessor(const BaseEventProcessor&) = delete;
  BaseEventProcessor& operator=(const BaseEventProcessor&) = delete;

  // One pass on the calling thread; delivers `tree` unless stopped.
  void ProcessEvt(const ProcessCtrlPtr& ctrl, std::shared_ptr<changedtree::ChangeTree> tree);
  // The tree of the pass; null once stopped.
  std::shared_ptr<changedtree::ChangeTree> WaitChangeTree();
  void Stop();

 private:
  clienterror::Error handleEvent(const fsevent::EventPtr& evt, changedtree::ChangeTree& tree);
  void callback(const fsevent::EventPtr& evt);

  std::int64_t maxProcessCnt_;
  runtime::Channel<std::shared_ptr<changedtree::ChangeTree>> changeTreeChan_{1};
  std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue_;
  std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue_;
  std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue_;
  std::shared_ptr<fseventqueue::EventQueue> retryEventQueue_;
  log::Logger logger_;
  runtime::Duration waitDuration_;
  EventHandlerPtr evtHandler_;
  EventProcessCallback processCallback_;
  // A notify Delete that a pass ended on, before the event that may carry
  // the rest of its move, or the run of local deletes a pass was cut in
  // while they still came (a removal under way, which may yet take the
  // mapping's folder itself): the next pass begins with them, in order.
  // Pass thread only.
  std::vector<fsevent::EventPtr> carried_;
  // Stop signal and the running pass it waits for.
  runtime::CancelableContext stopCtx_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  bool passRunning_ = false;
  // Last: its thread feeds the passes.
  std::unique_ptr<CompositeEventQueue> compositeEventQueue_;
};

class LocalEventProcessor {
 public:
  LocalEventProcessor(std::int64_t maxProcessCnt, std::string rootPath, std::string localRootID,
                      std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
                      std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
                      std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
                      std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, EventHandlerPtr evtHandler,
                      runtime::Duration waitDuration, log::Logger logger, EventProcessCallback processCallback);

  // A pass over a new local change tree.
  void Process(const ProcessCtrlPtr& ctrl);
  std::shared_ptr<changedtree::LocalChangeTree> WaitChangeTree();
  void Stop() { base_.Stop(); }
  BaseEventProcessor& Base() { return base_; }

 private:
  std::string rootPath_;
  std::string localRootID_;
  log::Logger logger_;
  BaseEventProcessor base_;
};

class CloudEventProcessor {
 public:
  CloudEventProcessor(std::int64_t maxProcessCnt, std::string rootPath, std::string syncRootID,
                      std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
                      std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
                      std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
                      std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, EventHandlerPtr evtHandler,
                      runtime::Duration waitDuration, log::Logger logger, EventProcessCallback processCallback);

  // A pass over a new remote change tree.
  void Process(const ProcessCtrlPtr& ctrl);
  std::shared_ptr<changedtree::RemoteChangeTree> WaitChangeTree();
  void Stop() { base_.Stop(); }
  BaseEventProcessor& Base() { return base_; }

 private:
  std::string rootPath_;
  std::string syncRootID_;
  log::Logger logger_;
  BaseEventProcessor base_;
};

std::unique_ptr<LocalEventProcessor> NewLocalEventProcessor(
    std::int64_t maxProcessCnt, std::string rootPath, std::string localRootID,
    std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, EventHandlerPtr evtHandler,
    runtime::Duration waitDuration, log::Logger logger, EventProcessCallback processCallback);

std::unique_ptr<CloudEventProcessor> NewCloudEventProcessor(
    std::int64_t maxProcessCnt, std::string rootPath, std::string syncRootID,
    std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, EventHandlerPtr evtHandler,
    runtime::Duration waitDuration, log::Logger logger, EventProcessCallback processCallback);

}  // namespace sylvane::fseventprocessor
