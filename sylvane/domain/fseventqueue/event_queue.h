#pragma once

// Unbounded event queues between the producers of change events (watchers,
// scanners, operation handlers) and the event processors. One pump thread per
// queue owns the buffer; producers hand events to it and the consumer takes
// them, in buffer order, from the pop stream. Every operation may be called
// from any thread; implementations are thread-safe.
//
//   auto q = NewEventQueue(ctx, 1000, nullptr, logger);
//   q->Push(evt);                         // "QueueClosed" once closed
//   auto e = q->GetPopChan().Receive(ctx);  // kClosed once closed and drained
//   q->Close();

#include <cstdint>
#include <functional>
#include <memory>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/repo/event_repo.h"

namespace sylvane::fseventqueue {

// Push on a closed queue.
inline const ::sylvane::clienterror::Code ErrQueueClosed{"QueueClosed"};
// Push on a queue whose pump has stopped on a failure; also what the
// abnormal-stop callback receives then.
SYLVANE_ERROR_CODE(ErrEventQueueBroken);

// Called once, on the pump thread, when the pump stops on a failure.
using AbnormalStopFunc = std::function<void(const clienterror::Error&)>;

template <class T>
class GenericEventQueue {
 public:
  using Ptr = std::shared_ptr<T>;
  virtual ~GenericEventQueue() = default;

  // Stops accepting events; what the queue holds is still handed out, then
  // the pop stream ends. Idempotent.
  virtual void Close() = 0;
  // The stream the consumer takes events from (a closed channel once the
  // queue is closed and drained, or its pump stopped). Never holds more than
  // the one event on offer.
  virtual runtime::Channel<Ptr> GetPopChan() = 0;
  // Events held, the one on offer and the stored ones included. Never waits.
  virtual std::int64_t Length() const = 0;
  // Hands the event to the pump; returns once the pump has taken it.
  // ErrQueueClosed after Close, ErrEventQueueBroken after a pump failure.
  virtual clienterror::Error Push(Ptr event) = 0;
  // Installs the callback told about a pump failure (set it before pushing).
  virtual void SetAbnormalStopCallback(AbnormalStopFunc fn) = 0;
};

using EventQueue = GenericEventQueue<fsevent::Event>;
using CombineScanEventQueue = GenericEventQueue<fsevent::CombineScanEvent>;
using EventRepo = repo::EventRepo<fsevent::Event>;

// A queue of plain events; with a repository every pushed event is stored
// and read back a page of 100 at a time. The pump thread ends once the queue
// is closed and drained, or closed and `ctx` is cancelled, or the queue is
// destroyed (a repository-backed queue then writes back what it holds).
// `cacheLimit` is kept and not enforced.
std::shared_ptr<EventQueue> NewEventQueue(const runtime::Context& ctx, std::int64_t cacheLimit,
                                          std::shared_ptr<EventRepo> repo, log::Logger logger);

// A queue of side-by-side scan pairs, always in memory.
std::shared_ptr<CombineScanEventQueue> NewCombineScanEventQueue(const runtime::Context& ctx, std::int64_t cacheLimit,
                                                                log::Logger logger);

// A queue of retry events handed out only once their next retry time has
// passed (by `ctx`'s clock). With a repository pushed events go to the store
// at once and come back in due batches of at most 10; the store is polled
// with waits of 1, 2, 4 ... 64 s while it holds events none of which is due.
// Due events still in memory when the pump ends are written back.
std::shared_ptr<EventQueue> NewRetryEventQueue(const runtime::Context& ctx, std::int64_t cacheLimit,
                                               std::shared_ptr<EventRepo> repo, log::Logger logger);

}  // namespace sylvane::fseventqueue
