#include "sylvane/domain/fseventprocessor/event_processor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/select.h"
#include "sylvane/domain/logprovider/logprovider.h"

namespace sylvane::fseventprocessor {
namespace {

runtime::Duration PositiveOrOneSecond(runtime::Duration d) {
  return d > runtime::Duration::zero() ? d : runtime::Duration(std::chrono::seconds(1));
}

bool AtOrBelow(const std::string& path, const std::string& top) {
  return !top.empty() && path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}

// Whether a scan's or a retry's event is about the item a waiting delete
// names, or one in it or around it: that delete must go first.
bool TouchesWaitingDelete(const fsevent::Event& evt, const fsevent::Event& del) {
  if (!del.FileID.empty() && del.FileID == evt.FileID) return true;
  for (const std::string* p : {&evt.Path, &evt.MoveFromPath})
    if (AtOrBelow(*p, del.Path) || AtOrBelow(del.Path, *p)) return true;
  return false;
}

// The handler operation for the action; any other action gives the event
// itself back, which the circle check then ends.
HandleResult CallHandlerForAction(EventHandler& handler, const runtime::Context& ctx, const fsevent::EventPtr& evt,
                                  changedtree::ChangeTree& tree) {
  switch (evt->Action) {
    case fsevent::EventAction::Create:
      return handler.HandleCreateEvent(ctx, evt, tree);
    case fsevent::EventAction::Delete:
      return handler.HandleDeleteEvent(ctx, evt, tree);
    case fsevent::EventAction::Rename:
      return handler.HandleRenameEvent(ctx, evt, tree);
    case fsevent::EventAction::Move:
      return handler.HandleMoveEvent(ctx, evt, tree);
    case fsevent::EventAction::Modify:
      return handler.HandleModifyEvent(ctx, evt, tree);
    default:
      return evt;
  }
}

}  // namespace

std::string EventCircleKey(const fsevent::Event& evt) {
  std::string key(fsevent::String(evt.EventType));
  key += fsevent::String(evt.Action);
  key += evt.Path;
  key += evt.MoveFromPath;
  return key;
}

BaseEventProcessor::BaseEventProcessor(std::int64_t maxProcessCnt,
                                       std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
                                       std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
                                       std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
                                       runtime::Duration waitDuration,
                                       std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, log::Logger logger,
                                       EventHandlerPtr evtHandler, EventProcessCallback processCallback)
    : maxProcessCnt_(maxProcessCnt),
      notifyEventQueue_(std::move(notifyEventQueue)),
      fullScanEventQueue_(std::move(fullScanEventQueue)),
      operationDoneEventQueue_(std::move(operationDoneEventQueue)),
      retryEventQueue_(std::move(retryEventQueue)),
      logger_(std::move(logger)),
      waitDuration_(PositiveOrOneSecond(waitDuration)),
      evtHandler_(std::move(evtHandler)),
      processCallback_(std::move(processCallback)),
      stopCtx_(runtime::WithCancel(runtime::Context::Background())) {
  compositeEventQueue_ = NewCompositeEventQueue(notifyEventQueue_, fullScanEventQueue_, operationDoneEventQueue_,
                                                retryEventQueue_, logger_);
  compositeEventQueue_->Start();
}

BaseEventProcessor::~BaseEventProcessor() {
  Stop();
  stopCtx_.cancel();
}

void BaseEventProcessor::Stop() {
  {
    std::unique_lock l(stopMu_);
    if (stopped_) return;
    stopped_ = true;
    stopCtx_.cancel();
    changeTreeChan_.Close();
    stopCv_.wait(l, [this] { return !passRunning_; });
  }
  compositeEventQueue_->Close();
  logger_.Infof("Stop");
}

std::shared_ptr<changedtree::ChangeTree> BaseEventProcessor::WaitChangeTree() {
  if (stopCtx_.ctx.IsDone()) return nullptr;
  auto tree = changeTreeChan_.Receive(stopCtx_.ctx);
  if (!tree) return nullptr;
  return *tree;
}

void BaseEventProcessor::callback(const fsevent::EventPtr& evt) {
  if (processCallback_) processCallback_(evt);
}

void BaseEventProcessor::ProcessEvt(const ProcessCtrlPtr& ctrl, std::shared_ptr<changedtree::ChangeTree> tree) {
  {
    std::lock_guard l(stopMu_);
    if (stopped_) return;
    passRunning_ = true;
  }
  bool stopSeen = false;
  try {
    // Local deletes that came one after another, ahead of the held one:
    // handled with the next other notify event or a quiet end, in order (a
    // scan's or a retry's event takes only those it touches).
    std::vector<fsevent::EventPtr> run = std::move(carried_);
    carried_.clear();
    fsevent::EventPtr held;  // a notify Delete waiting for the next event
    if (!run.empty()) {
      held = std::move(run.back());
      run.pop_back();
    }
    const fsevent::EventPtr carriedIn = held;
    bool heldAtCut = false;  // the held delete was the event that took the pass to its count
    // When the last notify event came: a pass cut sooner than a quiet time
    // after it was cut while changes were still coming.
    std::optional<runtime::SteadyTime> lastNotifyAt;
    auto flushRun = [&] {
      for (const auto& d : run)
        if (auto err = handleEvent(d, *tree); err)
          logger_.Errorf("processEventFailed", logprovider::LogFsEventDetail(d), log::Error(err));
      run.clear();
    };
    // A pass waits as long as it takes for its first event; one that holds
    // a delete already must end on its own if nothing more comes.
    if (held) (void)ctrl->FeedDog();
    auto out = compositeEventQueue_->EventChan();
    for (;;) {
      enum class Woke { kItem, kEnded, kCancelled, kStop } woke = Woke::kItem;
      fsevent::EventPtr item;
      // An end already signalled wins over events that keep coming, so a
      // busy side stops at the pass's end instead of draining its queues.
      if (stopCtx_.ctx.IsDone()) {
        woke = Woke::kStop;
      } else if (ctrl->Done().IsDone()) {
        woke = Woke::kCancelled;
      }
      runtime::Select sel;
      sel.Receive<fsevent::EventPtr>(out, [&](std::expected<fsevent::EventPtr, runtime::ChanError> r) {
        if (r) {
          item = std::move(*r);
        } else {
          woke = Woke::kEnded;
        }
      });
      sel.Done(ctrl->Context(), [&] { woke = Woke::kCancelled; });
      sel.Done(stopCtx_.ctx, [&] { woke = Woke::kStop; });
      if (woke == Woke::kItem) sel.Wait();

      if (woke == Woke::kStop) {
        stopSeen = true;
        break;
      }
      if (woke == Woke::kEnded) {
        logger_.Infof("CompositeEventQueueClosed");
        break;
      }
      if (woke == Woke::kCancelled) {
        // A pass cut at its count between the halves of a move (the watcher
        // reports them back to back) would delete the item, and the other
        // half would make it anew: the delete waits for the next pass,
        // once. One that waited a whole pass for nothing, or that ended a
        // quiet pass, is handled here.
        // Local deletes still coming when the pass was cut by its bounds (a
        // removal under way) wait for the next pass together: the rest of
        // the removal, the mapping's folder itself perhaps, comes there.
        const bool stillComing =
            lastNotifyAt && ctrl->Context().GetClock().SteadyNow() - *lastNotifyAt <
                                std::chrono::duration_cast<runtime::SteadyTime::duration>(waitDuration_);
        if (held && held->EventSource == fsevent::EventSource::Local && stillComing) {
          run.push_back(std::move(held));
          held = nullptr;
          logger_.Infof("DeletesStillComingWaitForTheNextPass", log::Int64("Count", std::ssize(run)));
          carried_ = std::move(run);
          run.clear();
        }
        flushRun();
        if (held && held != carriedIn && heldAtCut) {
          carried_.push_back(std::move(held));
          held = nullptr;
        }
        if (held) {
          if (auto err = handleEvent(held, *tree); err) {
            logger_.Warnf("ProcessEventFailed", logprovider::LogFsEventDetail(held), log::Error(err));
          }
        }
        // A pass cut while reports still came leaves the rest of the burst,
        // a parked item's own report perhaps, to the next one.
        if (stillComing) {
          evtHandler_->PassCutMidBurst(runtime::Context::Background(), *tree);
        } else {
          for (int round = 0; round < kPassEndRounds; ++round) {
            const auto found = evtHandler_->EventsAtPassEnd(runtime::Context::Background(), *tree);
            if (found.empty()) break;
            for (const auto& e : found)
              if (auto err = handleEvent(e, *tree); err)
                logger_.Warnf("ProcessEventFailed", logprovider::LogFsEventDetail(e), log::Error(err));
          }
        }
        ctrl->Stop();
        break;
      }

      // Read before the feed restarts the quiet time: a pass that then ends
      // quiet never reads as cut while this event's changes still came,
      // however late the pass thread gets on after the feed.
      const runtime::SteadyTime fedAt = ctrl->Context().GetClock().SteadyNow();
      (void)ctrl->FeedDog();
      // Whether this very feed ended the pass (its count): read now, as the
      // pass's timers may end it at any moment later, while the event is
      // being handled, and that end is no cut at this event.
      const bool endedByThisFeed = ctrl->Done().IsDone();
      if (!item) {
        logger_.Infof("NilEvt");
        continue;
      }
      switch (item->EventType) {
        case fsevent::EventType::NotifyEvent: {
          lastNotifyAt = fedAt;
          // A delete followed by an event for the same inode is usually the
          // first half of a move, which the next event carries whole. The
          // kernel also hands a freed inode number to a new item, though, so
          // the delete is not dropped: it goes after that event, and finds
          // nothing left to delete when the event took its record along.
          // A delete the watcher saw as a removal is no half of a move: it
          // goes first, and a new item on its number stays new. A file made
          // again at its own path still pairs (one file written anew), and
          // so does the end of a rename whose halves the watcher saw apart.
          const bool localDelete =
              item->Action == fsevent::EventAction::Delete && item->EventSource == fsevent::EventSource::Local;
          // Folders renamed round a cycle (a to t, b to a, t to b) reach the
          // watcher after the last rename: the first halves come as deletes
          // one after another, so the delete of this event's inode may wait
          // in the run rather than be the held one. It pairs all the same.
          // A delete of a path nothing was recorded at carries no number,
          // and neither does the watcher's next delete: no pair, so the
          // deletes before them keep waiting.
          auto pairs = [&](const fsevent::EventPtr& d) {
            return !d->FileID.empty() && d->FileID == item->FileID &&
                   !(d->Removal && !item->RenameEndAfterRemoval && (d->IsDir() || d->Path != item->Path));
          };
          // A watcher that reads a rotation of folder names while it is
          // still being made reports a folder's rename as a delete, and the
          // folder's new name only after other folders' steps round the
          // cycle. Taken first, the delete would leave that report nothing to
          // move: such a delete waits past those steps (the handler tells).
          auto waitsPast = [&](const fsevent::EventPtr& d) {
            if (!evtHandler_->DeleteWaitsPast(logprovider::ContextWithEvent(runtime::Context::Background(), d), *item,
                                              *d))
              return false;
            logprovider::WithEventDetail(logger_, d)
                .Infof("DeleteWaitsPastACycleStep", log::String("Next", item->Path));
            return true;
          };
          std::vector<fsevent::EventPtr> pairedRun;
          if (!localDelete) {
            if (!item->FileID.empty()) {
              std::ranges::copy_if(run, std::back_inserter(pairedRun), pairs);
              std::erase_if(run, pairs);
            }
            std::vector<fsevent::EventPtr> waiting;
            std::ranges::copy_if(run, std::back_inserter(waiting), waitsPast);
            std::erase_if(run,
                          [&](const fsevent::EventPtr& d) { return std::ranges::find(waiting, d) != waiting.end(); });
            flushRun();
            run = std::move(waiting);
          }
          fsevent::EventPtr paired;
          if (held) {
            if (!pairs(held)) {
              if (held->EventSource == fsevent::EventSource::Local && (localDelete || waitsPast(held))) {
                run.push_back(held);
              } else if (auto err = handleEvent(held, *tree); err) {
                logger_.Errorf("processEventFailed", logprovider::LogFsEventDetail(held), log::Error(err));
              }
            } else {
              paired = held;
            }
            held = nullptr;
          }
          if (item->Action == fsevent::EventAction::Delete) {
            if (paired) {
              flushRun();
              if (auto err = handleEvent(paired, *tree); err)
                logger_.Errorf("processEventFailed", logprovider::LogFsEventDetail(paired), log::Error(err));
            }
            evtHandler_->PreHandlerEvent(logprovider::ContextWithEvent(runtime::Context::Background(), item), item);
            held = item;
            heldAtCut = endedByThisFeed;
            continue;
          }
          if (auto err = handleEvent(item, *tree); err) {
            logger_.Errorf("processEventFailed", logprovider::LogFsEventDetail(item), log::Error(err));
          }
          if (paired)
            if (auto err = handleEvent(paired, *tree); err)
              logger_.Errorf("processEventFailed", logprovider::LogFsEventDetail(paired), log::Error(err));
          for (const auto& d : pairedRun)
            if (auto err = handleEvent(d, *tree); err)
              logger_.Errorf("processEventFailed", logprovider::LogFsEventDetail(d), log::Error(err));
          callback(item);
          break;
        }
        case fsevent::EventType::FullScanEvent:
        case fsevent::EventType::RetryEvent: {
          // Another item's scan or retry may come between the halves of a
          // move (a busy machine): the deletes waiting for the move's other
          // half keep waiting. Handled now, a delete of an item in a folder
          // whose rename comes next would lose the item's record.
          std::vector<fsevent::EventPtr> touched;
          std::ranges::copy_if(run, std::back_inserter(touched),
                               [&](const fsevent::EventPtr& d) { return TouchesWaitingDelete(*item, *d); });
          std::erase_if(run,
                        [&](const fsevent::EventPtr& d) { return std::ranges::find(touched, d) != touched.end(); });
          for (const auto& d : touched)
            if (auto err = handleEvent(d, *tree); err)
              logger_.Errorf("processEventFailed", logprovider::LogFsEventDetail(d), log::Error(err));
          if (auto err = handleEvent(item, *tree); err) {
            logger_.Errorf("processEventFailed", logprovider::LogFsEventDetail(item), log::Error(err));
          }
          callback(item);
          break;
        }
        case fsevent::EventType::FullScanEndEvent:
          break;
        default:
          callback(item);
          break;
      }
    }
  } catch (const std::exception& e) {
    logger_.Errorf("Panic", log::StackSkip("StackTrace", 1), log::NamedError("Error", clienterror::Plain(e.what())));
  } catch (...) {
    logger_.Errorf("Panic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", clienterror::Plain("unknown exception")));
  }
  if (!stopSeen && !stopCtx_.ctx.IsDone()) (void)changeTreeChan_.Send(stopCtx_.ctx, std::move(tree));
  {
    std::lock_guard l(stopMu_);
    passRunning_ = false;
  }
  stopCv_.notify_all();
}

clienterror::Error BaseEventProcessor::handleEvent(const fsevent::EventPtr& evt, changedtree::ChangeTree& tree) {
  // Not derived from the pass: a pass that ends does not cut a handler short.
  const runtime::Context ctx = logprovider::ContextWithEvent(runtime::Context::Background(), evt);
  const log::Logger logger = logprovider::WithEventDetail(logger_, evt);
  logger.Infof("HandleEvent");
  if (evt->Action == fsevent::EventAction::NoOp) return {};

  std::set<std::string> seen{EventCircleKey(*evt)};
  fsevent::EventPtr cur = evt;
  for (;;) {
    HandleResult r = CallHandlerForAction(*evtHandler_, ctx, cur, tree);
    if (!r) {
      logger.Errorf("HandleEventErr", log::ErrorWithStack(r.error()));
      return r.error();
    }
    fsevent::EventPtr next = std::move(*r);
    if (!next) return {};
    std::string key = EventCircleKey(*next);
    if (seen.contains(key)) {
      logprovider::WithEventDetail(logger_, next).Warnf("ProcessCircle");
      return ErrEventProcessCircled;
    }
    logger.Infof("HandleEvent", log::String("FromAction", std::string(fsevent::String(cur->Action))),
                 log::String("ToActon", std::string(fsevent::String(next->Action))));
    seen.insert(std::move(key));
    cur = std::move(next);
  }
}

LocalEventProcessor::LocalEventProcessor(std::int64_t maxProcessCnt, std::string rootPath, std::string localRootID,
                                         std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
                                         std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
                                         std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
                                         std::shared_ptr<fseventqueue::EventQueue> retryEventQueue,
                                         EventHandlerPtr evtHandler, runtime::Duration waitDuration, log::Logger logger,
                                         EventProcessCallback processCallback)
    : rootPath_(std::move(rootPath)),
      localRootID_(std::move(localRootID)),
      logger_(logger),
      base_(maxProcessCnt, std::move(notifyEventQueue), std::move(fullScanEventQueue),
            std::move(operationDoneEventQueue), waitDuration, std::move(retryEventQueue), std::move(logger),
            std::move(evtHandler), std::move(processCallback)) {}

void LocalEventProcessor::Process(const ProcessCtrlPtr& ctrl) {
  base_.ProcessEvt(ctrl, changedtree::NewLocalChangeTree(rootPath_, localRootID_, logger_));
}

std::shared_ptr<changedtree::LocalChangeTree> LocalEventProcessor::WaitChangeTree() {
  return std::static_pointer_cast<changedtree::LocalChangeTree>(base_.WaitChangeTree());
}

CloudEventProcessor::CloudEventProcessor(std::int64_t maxProcessCnt, std::string rootPath, std::string syncRootID,
                                         std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
                                         std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
                                         std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
                                         std::shared_ptr<fseventqueue::EventQueue> retryEventQueue,
                                         EventHandlerPtr evtHandler, runtime::Duration waitDuration, log::Logger logger,
                                         EventProcessCallback processCallback)
    : rootPath_(std::move(rootPath)),
      syncRootID_(std::move(syncRootID)),
      logger_(logger),
      base_(maxProcessCnt, std::move(notifyEventQueue), std::move(fullScanEventQueue),
            std::move(operationDoneEventQueue), waitDuration, std::move(retryEventQueue), std::move(logger),
            std::move(evtHandler), std::move(processCallback)) {}

void CloudEventProcessor::Process(const ProcessCtrlPtr& ctrl) {
  base_.ProcessEvt(ctrl, changedtree::NewRemoteChangeTree(rootPath_, syncRootID_, logger_));
}

std::shared_ptr<changedtree::RemoteChangeTree> CloudEventProcessor::WaitChangeTree() {
  return std::static_pointer_cast<changedtree::RemoteChangeTree>(base_.WaitChangeTree());
}

std::unique_ptr<LocalEventProcessor> NewLocalEventProcessor(
    std::int64_t maxProcessCnt, std::string rootPath, std::string localRootID,
    std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, EventHandlerPtr evtHandler,
    runtime::Duration waitDuration, log::Logger logger, EventProcessCallback processCallback) {
  return std::make_unique<LocalEventProcessor>(
      maxProcessCnt, std::move(rootPath), std::move(localRootID), std::move(notifyEventQueue),
      std::move(fullScanEventQueue), std::move(operationDoneEventQueue), std::move(retryEventQueue),
      std::move(evtHandler), waitDuration, std::move(logger), std::move(processCallback));
}

std::unique_ptr<CloudEventProcessor> NewCloudEventProcessor(
    std::int64_t maxProcessCnt, std::string rootPath, std::string syncRootID,
    std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, EventHandlerPtr evtHandler,
    runtime::Duration waitDuration, log::Logger logger, EventProcessCallback processCallback) {
  return std::make_unique<CloudEventProcessor>(
      maxProcessCnt, std::move(rootPath), std::move(syncRootID), std::move(notifyEventQueue),
      std::move(fullScanEventQueue), std::move(operationDoneEventQueue), std::move(retryEventQueue),
      std::move(evtHandler), waitDuration, std::move(logger), std::move(processCallback));
}

}  // namespace sylvane::fseventprocessor
