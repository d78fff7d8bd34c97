#pragma once

// The nine event queues of one engine and who feeds and drains each: the
// local notify queue buffered in the event database (emptied whenever the
// set is built), the two retry queues over their retry databases, the rest
// in memory. Built by the components at construction and at every resume;
// the queues themselves are thread-safe, the set is read-only once built.

#include <cstdint>
#include <functional>
#include <memory>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/syncengine/components/repo_factory.h"

namespace sylvane::components {

struct EventQueueSet {
  std::shared_ptr<fseventqueue::EventQueue> localNotifyEventQueue;
  std::shared_ptr<fseventqueue::EventQueue> localFullScanQueue;
  std::shared_ptr<fseventqueue::EventQueue> localRetryQueue;
  std::shared_ptr<fseventqueue::EventQueue> remoteNotifyEventQueue;
  std::shared_ptr<fseventqueue::EventQueue> remoteFullScanQueue;
  std::shared_ptr<fseventqueue::EventQueue> remoteRetryQueue;
  std::shared_ptr<fseventqueue::EventQueue> UploadDoneEvtQueue;
  std::shared_ptr<fseventqueue::EventQueue> DownloadDoneEvtQueue;
  std::shared_ptr<fseventqueue::CombineScanEventQueue> combineScanEvtQueue;

  // Local full-scan, remote notify, local notify, remote full-scan,
  // download-done, upload-done, combined-scan, local retry, remote retry.
  void Close() const;
  std::int64_t TotalLength() const;
};
using EventQueueSetPtr = std::shared_ptr<EventQueueSet>;

// The databases the queues keep their events in.
struct QueueDatabases {
  sqlite::DatabaseFile EventDB;
  sqlite::DatabaseFile LocalRetryDB;
  sqlite::DatabaseFile RemoteRetryDB;
};

// The persistent queues' repositories come from `repos`. `onDamaged` is
// told (from a queue's pump) when the notify store or a retry store dropped
// rows it could not hand out: their changes are lost.
clienterror::Result<EventQueueSetPtr> NewEventQueueSet(const runtime::Context& ctx, std::int64_t localLimit,
                                                       std::int64_t cloudLimit, RepoFactory& repos,
                                                       const QueueDatabases& dbs, const log::Logger& logger,
                                                       std::function<void()> onDamaged = {});

// A set entirely in memory (no persistence), for a components object built
// without databases and for tests.
EventQueueSetPtr NewMemoryEventQueueSet(const runtime::Context& ctx, const log::Logger& logger);

}  // namespace sylvane::components
