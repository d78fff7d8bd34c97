/*
 * Builds the engine's event queues, either over three event databases or wholly in memory, and
 * lets the resulting set be closed and measured as one. The database build opens its stores first,
 * empties the notify store and only then creates queues, so a store error returns before any queue
 * exists. Closing and measuring pass over null queues, so a partly filled set can still be closed
 * and counted.
 */
#include "sylvane/domain/syncengine/components/event_queue_set.h"

namespace sylvane::components {

void EventQueueSet::Close() const {
  for (const auto& q : {localFullScanQueue, remoteNotifyEventQueue, localNotifyEventQueue, remoteFullScanQueue,
                        DownloadDoneEvtQueue, UploadDoneEvtQueue})
    if (q) q->Close();
  // The combined-scan queue has a type of its own, so it cannot join the list above; the retry
  // queues stay last to keep the declared closing order.
  if (combineScanEvtQueue) combineScanEvtQueue->Close();
  if (localRetryQueue) localRetryQueue->Close();
  if (remoteRetryQueue) remoteRetryQueue->Close();
}

// A null queue counts as 0. The lengths are read one after another, not as one snapshot, so an
// event that moves between two queues meanwhile can be missed or counted twice.
std::int64_t EventQueueSet::TotalLength() const {
  std::int64_t n = 0;
  for (const auto& q : {localNotifyEventQueue, localFullScanQueue, localRetryQueue, remoteNotifyEventQueue,
                        remoteFullScanQueue, remoteRetryQueue, UploadDoneEvtQueue, DownloadDoneEvtQueue})
    if (q) n += q->Length();
  if (combineScanEvtQueue) n += combineScanEvtQueue->Length();
  return n;
}

clienterror::Result<EventQueueSetPtr> NewEventQueueSet(const runtime::Context& ctx, std::int64_t localLimit,
                                                       std::int64_t cloudLimit, RepoFactory& repos,
                                                       const QueueDatabases& dbs, const log::Logger& logger,
                                                       std::function<void()> onDamaged) {
  // Every store holds local paths: a cloud retry event names the local
  // place its download goes to.
  const EventStoreOptions stores{true, std::move(onDamaged)};
  SYLVANE_TRY(auto evtRepo, repos.NewEventRepo(dbs.EventDB, logger, stores));
  SYLVANE_TRY(auto localRetryRepo, repos.NewRetryEventRepo(dbs.LocalRetryDB, logger, stores));
  SYLVANE_TRY(auto remoteRetryRepo, repos.NewRetryEventRepo(dbs.RemoteRetryDB, logger, stores));
  // Must run before the notify queue is built over this store, or events left by an earlier run
  // could be handed out again. The retry stores are not cleared: their rows carry over to this
  // run.
  if (auto err = evtRepo->Clear(ctx)) return std::unexpected(err);
  auto set = std::make_shared<EventQueueSet>();
  set->localNotifyEventQueue = fseventqueue::NewEventQueue(ctx, localLimit, evtRepo, logger);
  // A null repository makes a queue that lives in memory only.
  set->localFullScanQueue = fseventqueue::NewEventQueue(ctx, localLimit, nullptr, logger);
  set->localRetryQueue = fseventqueue::NewRetryEventQueue(ctx, localLimit, localRetryRepo, logger);
  set->remoteFullScanQueue = fseventqueue::NewEventQueue(ctx, cloudLimit, nullptr, logger);
  set->remoteNotifyEventQueue = fseventqueue::NewEventQueue(ctx, cloudLimit, nullptr, logger);
  set->remoteRetryQueue = fseventqueue::NewRetryEventQueue(ctx, cloudLimit, remoteRetryRepo, logger);
  // The done and combined-scan queues take a fixed limit of 1000, whatever limits the caller chose
  // for the local and cloud sides.
  set->UploadDoneEvtQueue = fseventqueue::NewEventQueue(ctx, 1000, nullptr, logger);
  set->DownloadDoneEvtQueue = fseventqueue::NewEventQueue(ctx, 1000, nullptr, logger);
  set->combineScanEvtQueue = fseventqueue::NewCombineScanEventQueue(ctx, 1000, logger);
  return set;
}

// No store is opened here, so nothing can fail with an error value and the pointer is returned
// directly.
EventQueueSetPtr NewMemoryEventQueueSet(const runtime::Context& ctx, const log::Logger& logger) {
  auto set = std::make_shared<EventQueueSet>();
  set->localNotifyEventQueue = fseventqueue::NewEventQueue(ctx, 1000, nullptr, logger);
  set->localFullScanQueue = fseventqueue::NewEventQueue(ctx, 1000, nullptr, logger);
  set->localRetryQueue = fseventqueue::NewRetryEventQueue(ctx, 1000, nullptr, logger);
  set->remoteFullScanQueue = fseventqueue::NewEventQueue(ctx, 1000, nullptr, logger);
  set->remoteNotifyEventQueue = fseventqueue::NewEventQueue(ctx, 1000, nullptr, logger);
  set->remoteRetryQueue = fseventqueue::NewRetryEventQueue(ctx, 1000, nullptr, logger);
  set->UploadDoneEvtQueue = fseventqueue::NewEventQueue(ctx, 1000, nullptr, logger);
  set->DownloadDoneEvtQueue = fseventqueue::NewEventQueue(ctx, 1000, nullptr, logger);
  set->combineScanEvtQueue = fseventqueue::NewCombineScanEventQueue(ctx, 1000, logger);
  return set;
}

}  // namespace sylvane::components
