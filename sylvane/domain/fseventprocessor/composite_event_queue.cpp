/*
 * Merges the queues on one background thread into outChannel_. Each round first polls three of
 * them without waiting, then, if they gave nothing, blocks on all that are still open and on the
 * cancel signal. The event in hand must be sent before the next is fetched, so a slow reader
 * leaves the rest in their queues. However the loop ends, outChannel_ is closed, which the reader
 * sees as the end of the stream.
 */
#include "sylvane/domain/fseventprocessor/composite_event_queue.h"

#include <array>
#include <exception>

#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/select.h"

namespace sylvane::fseventprocessor {

CompositeEventQueue::CompositeEventQueue(std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
                                         std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
                                         std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
                                         std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, log::Logger logger)
    : ctx_(runtime::WithCancel(runtime::Context::Background())),
      notifyEventQueue_(std::move(notifyEventQueue)),
      fullScanEventQueue_(std::move(fullScanEventQueue)),
      operationDoneEventQueue_(std::move(operationDoneEventQueue)),
      retryEventQueue_(std::move(retryEventQueue)),
      logger_(std::move(logger)) {}

CompositeEventQueue::~CompositeEventQueue() { Close(); }

// Once Close has run, the context check keeps a later Start from launching the thread again.
void CompositeEventQueue::Start() {
  std::lock_guard l(threadMu_);
  if (thread_.Joinable() || ctx_.ctx.IsDone()) return;
  thread_ = runtime::Thread("evt-merger", [this] { run(); });
}

void CompositeEventQueue::Close() {
  // Cancel comes before the join, as the thread may be blocked in its wait or its send. run()
  // never takes threadMu_, so the lock can be held across the join.
  ctx_.cancel();
  std::lock_guard l(threadMu_);
  if (thread_.Joinable()) thread_.Join();
}

void CompositeEventQueue::run() {
  using fsevent::EventPtr;
  // Priority order for the try without waiting; operation-done events are
  // only taken in the wait, when none of these had one ready.
  struct Source {
    runtime::Channel<EventPtr> chan;
    bool ended;
  };
  // A null queue counts as ended from the start, so it is neither polled nor waited on.
  auto source = [](const std::shared_ptr<fseventqueue::EventQueue>& q) {
    return q ? Source{q->GetPopChan(), false} : Source{runtime::Channel<EventPtr>(), true};
  };
  std::array<Source, 4> sources = {source(retryEventQueue_), source(fullScanEventQueue_), source(notifyEventQueue_),
                                   source(operationDoneEventQueue_)};
  constexpr std::size_t kPrioritized = 3;
  try {
    for (;;) {
      EventPtr evt;
      // Starts over from the retry queue for each event: with five notify events waiting, a retry
      // that arrives midway goes ahead of those not yet taken.
      for (std::size_t i = 0; i < kPrioritized && !evt; ++i) {
        if (sources[i].ended) continue;
        auto r = sources[i].chan.TryReceive();
        if (r) {
          evt = std::move(*r);
        } else if (r.error() == runtime::ChanError::kClosed) {
          sources[i].ended = true;  // an ended stream leaves the merge
        }
      }
      if (!evt) {
        bool any = false;
        bool cancelled = false;
        // The wait covers every open queue, so an event that arrives just after the poll still
        // wakes it.
        runtime::Select sel;
        for (auto& s : sources) {
          if (s.ended) continue;
          any = true;
          sel.Receive<EventPtr>(s.chan, [&evt, &s](std::expected<EventPtr, runtime::ChanError> r) {
            if (r) {
              evt = std::move(*r);
            } else {
              s.ended = true;
            }
          });
        }
        if (!any) break;  // every queue has ended: nothing more can come
        sel.Done(ctx_.ctx, [&cancelled] { cancelled = true; });
        sel.Wait();
        if (cancelled) break;
        // A stream that just ended, or a null event, leaves nothing to send: poll again.
        if (!evt) continue;
      }
      // Waits for the processor; a cancellation drops the event in hand.
      if (!outChannel_.Send(ctx_.ctx, std::move(evt))) break;
    }
  } catch (const std::exception& e) {
    logger_.Errorf("Panic", log::StackSkip("StackTrace", 1), log::NamedError("Error", clienterror::Plain(e.what())));
  } catch (...) {
    logger_.Errorf("Panic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", clienterror::Plain("unknown exception")));
  }
  outChannel_.Close();
}

// The four queues share one type, so swapped arguments would compile and change the priorities
// unnoticed.
std::unique_ptr<CompositeEventQueue> NewCompositeEventQueue(
    std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> fullScanEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> operationDoneEventQueue,
    std::shared_ptr<fseventqueue::EventQueue> retryEventQueue, log::Logger logger) {
  return std::make_unique<CompositeEventQueue>(std::move(notifyEventQueue), std::move(fullScanEventQueue),
                                               std::move(operationDoneEventQueue), std::move(retryEventQueue),
                                               std::move(logger));
}

}  // namespace sylvane::fseventprocessor
