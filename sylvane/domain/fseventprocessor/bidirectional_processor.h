#pragma once

// The engine's event processor: one pass per turn, returning the local and
// the remote change tree. While a combined scan runs (and until its end
// marker arrives) a pass applies the scan's pairs to both trees at once;
// otherwise both side processors run side by side on threads of their own.
// Process is called by the turn loop, one pass at a time; Stop may come from
// another thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sylvane/common/log/logger.h"
#include "sylvane/domain/changedtree/change_tree.h"
#include "sylvane/domain/fseventprocessor/event_handler.h"
#include "sylvane/domain/fseventprocessor/event_processor.h"
#include "sylvane/domain/fseventprocessor/process_ctrl.h"
#include "sylvane/domain/fseventqueue/event_queue.h"

namespace sylvane::fseventprocessor {

// Either tree may be null (a stopped side, an ended combined queue).
struct ChangeTrees {
  std::shared_ptr<changedtree::LocalChangeTree> local;
  std::shared_ptr<changedtree::RemoteChangeTree> remote;
};

class BidirectionalEventProcessor {
 public:
  virtual ~BidirectionalEventProcessor() = default;
  virtual ChangeTrees Process(const ProcessCtrlPtr& ctrl) = 0;
  virtual void Stop() = 0;
  // A scan's items are still to come through the passes.
  virtual bool ScanPending() const { return false; }
};

class CommonEventProcessor final : public BidirectionalEventProcessor {
 public:
  CommonEventProcessor(std::unique_ptr<LocalEventProcessor> local, std::unique_ptr<CloudEventProcessor> remote);
  ChangeTrees Process(const ProcessCtrlPtr& ctrl) override;
  void Stop() override;

 private:
  std::unique_ptr<LocalEventProcessor> localEvtProcessor_;
  std::unique_ptr<CloudEventProcessor> remoteEvtProcessor_;
};

using CombineEventProcessCallback = std::function<void(const fsevent::CombineScanEventPtr&)>;

class CombineEventProcessor final : public BidirectionalEventProcessor {
 public:
  // A wait duration that is not above 0 becomes 1 s; it and the maximum
  // count are kept, not used by a pass.
  CombineEventProcessor(std::string rootPath, std::string syncRootID, std::int64_t maxProcessCnt,
                        std::shared_ptr<fseventqueue::CombineScanEventQueue> combineEventQueue,
                        std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue, log::Logger logger,
                        runtime::Duration waitDuration, EventHandlerPtr localEvtHandler, EventHandlerPtr rmtEvtHandler,
                        CombineEventProcessCallback processCallback);

  // One combined pass on the calling thread.
  ChangeTrees Process(const ProcessCtrlPtr& ctrl) override;
  // Does nothing: a running combined pass ends with its watchdog.
  void Stop() override {}
  // Set once the pass that received the scan's end marker has ended it.
  bool CombineScanEnd() const;

 private:
  std::string rootPath_;
  std::string syncRootID_;
  std::int64_t maxProcessCnt_;
  std::shared_ptr<fseventqueue::CombineScanEventQueue> combineEventQueue_;
  std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue_;
  log::Logger logger_;
  runtime::Duration waitDuration_;
  EventHandlerPtr localEvtHandler_;
  EventHandlerPtr rmtEvtHandler_;
  CombineEventProcessCallback processCallback_;
  std::atomic<bool> combineScanEnd_{false};
};

class CompositeEventProcessor final : public BidirectionalEventProcessor {
 public:
  CompositeEventProcessor(bool needCombineScan, std::unique_ptr<CommonEventProcessor> common,
                          std::unique_ptr<CombineEventProcessor> combine);
  ChangeTrees Process(const ProcessCtrlPtr& ctrl) override;
  // Stops the common processor only.
  void Stop() override;
  bool ScanPending() const override {
    return needCombineScan_ && combineEventProcessor_ && !combineEventProcessor_->CombineScanEnd();
  }

 private:
  bool needCombineScan_;
  std::unique_ptr<CommonEventProcessor> commonEventProcessor_;
  std::unique_ptr<CombineEventProcessor> combineEventProcessor_;
};

// Applies one event with a handler, following replacements, for a combined
// pass: no held delete and no circle check. NoOp needs nothing.
clienterror::Error HandleFsEvent(const fsevent::EventPtr& evt, EventHandler& handler, changedtree::ChangeTree& tree,
                                 const log::Logger& logger);

}  // namespace sylvane::fseventprocessor
