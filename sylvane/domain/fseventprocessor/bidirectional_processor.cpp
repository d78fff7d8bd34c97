/*
 * Runs the passes that turn queued events into a local and a remote change tree. A composite picks
 * the kind of pass: combined while a side-by-side scan is still open, otherwise one thread for
 * each side. The combined pass is a loop on the calling thread that waits on the scan queue, the
 * operation-done queue and the end of its ctrl, and sends each half of a pair through
 * HandleFsEvent into that side's tree. The flag set by the scan's end marker is what moves later
 * passes over to the side processors.
 */
#include "sylvane/domain/fseventprocessor/bidirectional_processor.h"

#include <chrono>
#include <exception>
#include <set>

#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/select.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/domain/logprovider/logprovider.h"

namespace sylvane::fseventprocessor {

CommonEventProcessor::CommonEventProcessor(std::unique_ptr<LocalEventProcessor> local,
                                           std::unique_ptr<CloudEventProcessor> remote)
    : localEvtProcessor_(std::move(local)), remoteEvtProcessor_(std::move(remote)) {}

ChangeTrees CommonEventProcessor::Process(const ProcessCtrlPtr& ctrl) {
  // Each thread holds its own copy of the `ctrl` pointer; `this` stays valid because both threads
  // are joined before the method returns.
  runtime::Thread localSide("pass-local", [this, ctrl] { localEvtProcessor_->Process(ctrl); });
  runtime::Thread cloudSide("pass-cloud", [this, ctrl] { remoteEvtProcessor_->Process(ctrl); });
  ChangeTrees trees;
  trees.local = localEvtProcessor_->WaitChangeTree();
  trees.remote = remoteEvtProcessor_->WaitChangeTree();
  // The joins keep a side thread of this pass from running on into the next one.
  localSide.Join();
  cloudSide.Join();
  return trees;
}

void CommonEventProcessor::Stop() {
  localEvtProcessor_->Stop();
  remoteEvtProcessor_->Stop();
}

// The operation-done queue may be null and the callback empty, and a pass checks for both. The
// combined queue and the two handlers are used unchecked, so they must be set.
CombineEventProcessor::CombineEventProcessor(std::string rootPath, std::string syncRootID, std::int64_t maxProcessCnt,
                                             std::shared_ptr<fseventqueue::CombineScanEventQueue> combineEventQueue,
                                             std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
                                             log::Logger logger, runtime::Duration waitDuration,
                                             EventHandlerPtr localEvtHandler, EventHandlerPtr rmtEvtHandler,
                                             CombineEventProcessCallback processCallback)
    : rootPath_(std::move(rootPath)),
      syncRootID_(std::move(syncRootID)),
      maxProcessCnt_(maxProcessCnt),
      combineEventQueue_(std::move(combineEventQueue)),
      operationDoneEventQueue_(std::move(operationDoneEventQueue)),
      logger_(std::move(logger)),
      waitDuration_(waitDuration > runtime::Duration::zero() ? waitDuration
                                                             : runtime::Duration(std::chrono::seconds(1))),
      localEvtHandler_(std::move(localEvtHandler)),
      rmtEvtHandler_(std::move(rmtEvtHandler)),
      processCallback_(std::move(processCallback)) {}

// Goes from false to true once and is never reset. It is atomic, so it can be read while a pass
// runs on another thread.
bool CombineEventProcessor::CombineScanEnd() const { return combineScanEnd_.load(); }

// Applies an event and then whatever the handler returns in its place, until the handler returns
// null. An empty error means success. If A is rewritten to B and B back to A, the chain stops at
// the second A with ErrEventProcessCircled, and A is not handled twice.
clienterror::Error HandleFsEvent(const fsevent::EventPtr& evt, EventHandler& handler, changedtree::ChangeTree& tree,
                                 const log::Logger& logger) {
  if (!evt || evt->Action == fsevent::EventAction::NoOp) return {};
  // Made from the first event and kept for the whole chain, so follow-ups run under the event that
  // started them.
  const runtime::Context ctx = logprovider::ContextWithEvent(runtime::Context::Background(), evt);
  // A handler that keeps rewriting into events already seen would hold the
  // pass for ever; the chain ends there as in a side pass.
  std::set<std::string> seen{EventCircleKey(*evt)};
  fsevent::EventPtr cur = evt;
  while (cur) {
    HandleResult r;
    switch (cur->Action) {
      case fsevent::EventAction::Create:
        r = handler.HandleCreateEvent(ctx, cur, tree);
        break;
      case fsevent::EventAction::Delete:
        r = handler.HandleDeleteEvent(ctx, cur, tree);
        break;
      case fsevent::EventAction::Rename:
        r = handler.HandleRenameEvent(ctx, cur, tree);
        break;
      case fsevent::EventAction::Move:
        r = handler.HandleMoveEvent(ctx, cur, tree);
        break;
      case fsevent::EventAction::Modify:
        r = handler.HandleModifyEvent(ctx, cur, tree);
        break;
      default:
        return {};  // a follow-up without a handler operation ends the chain
    }
    // Ends the chain at the first failure; nothing here takes back what earlier links did to the
    // tree.
    if (!r) {
      logger.Errorf("HandleEventErr", log::Error(r.error()));
      return r.error();
    }
    cur = std::move(*r);
    if (cur && !seen.insert(EventCircleKey(*cur)).second) {
      logprovider::WithEventDetail(logger, cur).Warnf("ProcessCircle");
      return ErrEventProcessCircled;
    }
  }
  return {};
}

// One combined pass. Both trees start empty and grow pair by pair until the end marker, the end of
// `ctrl`, a closed queue or an exception. Every way out stops `ctrl`; only the marker and the end
// of `ctrl` hand the trees back.
ChangeTrees CombineEventProcessor::Process(const ProcessCtrlPtr& ctrl) {
  ChangeTrees trees;
  try {
    auto localTree = changedtree::NewLocalChangeTree(rootPath_, syncRootID_, logger_);
    auto remoteTree = changedtree::NewRemoteChangeTree(rootPath_, syncRootID_, logger_);
    auto combined = combineEventQueue_->GetPopChan();
    // Without this queue the pass starts as if it had already ended, so the empty channel below is
    // never waited on.
    const bool withOpDone = operationDoneEventQueue_ != nullptr;
    runtime::Channel<fsevent::EventPtr> opDone =
        withOpDone ? operationDoneEventQueue_->GetPopChan() : runtime::Channel<fsevent::EventPtr>();
    bool opDoneEnded = !withOpDone;
    // Once the pass has dealt with all it was given: what the disk shows of
    // items it left under a working name.
    auto endPass = [&] {
      // Not the context of `ctrl`: that one may already be cancelled, and the work at the end of
      // the pass still has to run.
      const runtime::Context bg = runtime::Context::Background();
      // Handling what was found may bring up more, so the handler is asked again until it finds
      // nothing. The fixed number of rounds keeps a handler that always finds something from
      // holding the pass. A failed event is logged and the others go on.
      for (int round = 0; round < kPassEndRounds; ++round) {
        const auto found = localEvtHandler_->EventsAtPassEnd(bg, *localTree);
        if (found.empty()) break;
        for (const auto& e : found)
          if (auto err = HandleFsEvent(e, *localEvtHandler_, *localTree, logger_); err)
            logger_.Errorf("processLocalEventFailed", log::Error(err), logprovider::LogFsEventDetail(e));
      }
      // Runs only after the local rounds are over, so the cloud handler sees the local side
      // settled as far as this pass takes it.
      for (int round = 0; round < kPassEndRounds; ++round) {
        const auto found = rmtEvtHandler_->EventsAtPassEnd(bg, *remoteTree);
        if (found.empty()) break;
        for (const auto& e : found)
          if (auto err = HandleFsEvent(e, *rmtEvtHandler_, *remoteTree, logger_); err)
            logger_.Errorf("processRmtEventFailed", log::Error(err), logprovider::LogFsEventDetail(e));
      }
    };
    for (;;) {
      // The callbacks below only note what happened; the switch after Wait acts on it. That way
      // the loop can continue or return directly, which a callback could not make it do.
      enum class Woke { kNone, kOpDone, kPair, kCombineEnded, kCancelled } woke = Woke::kNone;
      fsevent::CombineScanEventPtr pair;
      if (ctrl->Done().IsDone()) {  // the end wins over pairs that keep coming
        endPass();
        ctrl->Stop();
        return ChangeTrees{localTree, remoteTree};
      }
      runtime::Select sel;
      if (!opDoneEnded) {
        // The received event itself is not looked at; that one arrived is all that counts.
        sel.Receive<fsevent::EventPtr>(opDone, [&](std::expected<fsevent::EventPtr, runtime::ChanError> r) {
          if (r) {
            woke = Woke::kOpDone;
          } else {
            opDoneEnded = true;  // an ended queue leaves the wait
          }
        });
      }
      sel.Receive<fsevent::CombineScanEventPtr>(combined,
                                                [&](std::expected<fsevent::CombineScanEventPtr, runtime::ChanError> r) {
                                                  if (r) {
                                                    woke = Woke::kPair;
                                                    pair = std::move(*r);
                                                  } else {
                                                    woke = Woke::kCombineEnded;
                                                  }
                                                });
      // Lets a pass end while both queues are quiet; the check at the top of the loop is reached
      // only between events.
      sel.Done(ctrl->Context(), [&] { woke = Woke::kCancelled; });
      sel.Wait();

      switch (woke) {
        // Reached when the operation-done queue has just ended. The next turn leaves it out; a
        // closed channel would otherwise be ready at once each time and the loop would spin.
        case Woke::kNone:
          continue;
        // A finished operation is a sign of life: it feeds the watchdog and leaves the trees
        // alone.
        case Woke::kOpDone:
          (void)ctrl->FeedDog();
          continue;
        // Returns null trees and skips the work at the end of the pass, so what was collected so
        // far is dropped. The scan is not marked as ended.
        case Woke::kCombineEnded:
          logger_.Infof("CombineEventQueueClosed");
          ctrl->Stop();
          return {};
        case Woke::kCancelled:
          endPass();
          ctrl->Stop();
          return ChangeTrees{localTree, remoteTree};
        case Woke::kPair:
          break;
      }
      // A null pair is skipped before it is read and does not feed the watchdog.
      if (!pair) continue;
      if (pair->FullScanEnd) {
        // Set before endPass, so the scan counts as ended even if that work throws. The marker's
        // halves are not handled and the callback is not called for it.
        combineScanEnd_.store(true);
        logger_.Infof("FullScanEndEvent");
        endPass();
        ctrl->Stop();
        return ChangeTrees{localTree, remoteTree};
      }
      (void)ctrl->FeedDog();
      // The halves are independent: an error on the local one is logged, and the cloud one is
      // still applied to its own tree.
      if (const auto& local = pair->LocalEvent(); local) {
        if (auto err = HandleFsEvent(local, *localEvtHandler_, *localTree, logger_); err) {
          logger_.Errorf("processLocalEventFailed", log::Error(err), logprovider::LogFsEventDetail(local));
        }
      }
      if (const auto& remote = pair->RemoteEvent(); remote) {
        if (auto err = HandleFsEvent(remote, *rmtEvtHandler_, *remoteTree, logger_); err) {
          logger_.Errorf("processRmtEventFailed", log::Error(err), logprovider::LogFsEventDetail(remote));
        }
      }
      // Called after both halves, also when one failed. An exception from it ends the pass like
      // one from a handler.
      if (processCallback_) processCallback_(pair);
    }
  } catch (const std::exception& e) {
    // Exceptions stop here and do not reach the turn loop; the caller sees them only as two null
    // trees, even if pairs had been applied.
    logger_.Errorf("ProcessEvtPanic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", clienterror::Plain(e.what())));
  } catch (...) {
    logger_.Errorf("ProcessEvtPanic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", clienterror::Plain("unknown exception")));
  }
  // Reached only after one of the catches, since the loop itself leaves by return or throw.
  ctrl->Stop();
  return trees;
}

CompositeEventProcessor::CompositeEventProcessor(bool needCombineScan, std::unique_ptr<CommonEventProcessor> common,
                                                 std::unique_ptr<CombineEventProcessor> combine)
    : needCombineScan_(needCombineScan),
      commonEventProcessor_(std::move(common)),
      combineEventProcessor_(std::move(combine)) {}

ChangeTrees CompositeEventProcessor::Process(const ProcessCtrlPtr& ctrl) {
  // Asked anew at each pass. With a scan wanted, passes are combined up to and including the one
  // that receives the end marker; the next goes to the side processors, and there is no way back.
  if (needCombineScan_ && combineEventProcessor_ && !combineEventProcessor_->CombineScanEnd()) {
    return combineEventProcessor_->Process(ctrl);
  }
  return commonEventProcessor_->Process(ctrl);
}

void CompositeEventProcessor::Stop() {
  if (commonEventProcessor_) commonEventProcessor_->Stop();
}

}  // namespace sylvane::fseventprocessor
