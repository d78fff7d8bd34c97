/*
 * Builds the three kinds of queue by pairing the shared pump with a buffer that decides which
 * event is handed out next. Each factory makes the buffer first and passes its ownership on,
 * because the queue's constructor starts the pump thread, which uses the buffer at once.
 */
#include "sylvane/domain/fseventqueue/event_queue.h"

#include "sylvane/domain/fseventqueue/generic_event_queue.h"
#include "sylvane/domain/fseventqueue/retry_buffer.h"

namespace sylvane::fseventqueue {

template class GenericEventQueueImpl<fsevent::Event>;
template class GenericEventQueueImpl<fsevent::CombineScanEvent>;

std::shared_ptr<EventQueue> NewEventQueue(const runtime::Context& ctx, std::int64_t cacheLimit,
                                          std::shared_ptr<EventRepo> repo, log::Logger logger) {
  // With a repository, the stored events are counted here on the caller's thread, so Length
  // includes them once the queue is returned.
  auto buffer = std::make_unique<EvenBuffer<fsevent::Event>>(ctx, std::move(repo), logger);
  return std::make_shared<GenericEventQueueImpl<fsevent::Event>>(ctx, cacheLimit, std::move(buffer), std::move(logger),
                                                                 "evq-pump");
}

std::shared_ptr<CombineScanEventQueue> NewCombineScanEventQueue(const runtime::Context& ctx, std::int64_t cacheLimit,
                                                                log::Logger logger) {
  // The null repository keeps EvenBuffer in memory: Push appends to its list, and Abandon writes
  // nothing back.
  auto buffer = std::make_unique<EvenBuffer<fsevent::CombineScanEvent>>(ctx, nullptr, logger);
  return std::make_shared<GenericEventQueueImpl<fsevent::CombineScanEvent>>(ctx, cacheLimit, std::move(buffer),
                                                                            std::move(logger), "evq-combine");
}

std::shared_ptr<EventQueue> NewRetryEventQueue(const runtime::Context& ctx, std::int64_t cacheLimit,
                                               std::shared_ptr<EventRepo> repo, log::Logger logger) {
  auto buffer = std::make_unique<RetryEvenBuffer>(ctx, std::move(repo), logger);
  return std::make_shared<GenericEventQueueImpl<fsevent::Event>>(ctx, cacheLimit, std::move(buffer), std::move(logger),
                                                                 "evq-retry");
}

}  // namespace sylvane::fseventqueue
