#pragma once

// The common core of a mapping's sync operation handlers: a bounded queue
// (5000) of operations and the one named thread that takes them in order and
// hands each to the concrete handler's dispatch function. An end marker is
// handed over to WaitEndOperationNotify instead, once everything pushed
// before it was dispatched. A failed operation is classified and either
// comes back later as a retry event (on the handler's retry queue, due by
// the context's clock) or is written to the sync history with its error.
// Push and WaitEndOperationNotify belong to the turn loop's thread, Stop to
// the engine's stop path; setters are called before Start. A dispatch that
// throws ends the thread: it is logged once and the abnormal-stop callback
// gets ErrOperationHandlerCrashed.
//
//   BaseOperationHandler h(parts, [&](const SyncOperationPtr& op) { ... });
//   (void)h.Start(); h.Push(op); h.Push(NewEndSyncOperation());
//   h.WaitEndOperationNotify(); h.Stop();

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/entity/history_entry.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/repo/history_repo.h"
#include "sylvane/domain/snapshot/snapshot.h"
#include "sylvane/domain/snapshot/deleted_ids.h"
#include "sylvane/domain/snapshot/store_gate.h"
#include "sylvane/domain/syncengine/components/neighbours.h"
#include "sylvane/domain/syncoperation/sync_operation.h"
#include "sylvane/domain/syncoperationhandler/landing_downloads.h"
#include "sylvane/domain/syncoperationhandler/neighbours.h"

namespace sylvane::syncoperationhandler {

using syncoperation::SyncOperationPtr;
using LocalSnapshot = snapshot::Snapshot<entity::LocalSnapshotEntry>;
using RemoteSnapshot = snapshot::Snapshot<entity::RemoteSnapshotEntry>;

using OperationFunc = std::function<void(const SyncOperationPtr&)>;
using OperationCallback = std::function<void(const SyncOperationPtr&)>;
using TransferCallback =
    std::function<void(const std::string& localPath, const std::shared_ptr<entity::SnapshotEntry>&, bool rapid)>;
using TransferPartCompleteCallback = std::function<void(const std::string& localPath, std::int64_t partSize)>;
using AbnormalStopCallback = std::function<void(const clienterror::Error&)>;

// What every handler is built over.
struct HandlerParts {
  runtime::Context ctx;  // the handler's context is a child of it; its clock stamps times
  std::shared_ptr<RemoteSnapshot> rmtSnapshot;
  std::shared_ptr<LocalSnapshot> localSnapshot;
  // Taken by transfer callbacks that change both snapshots; may be null.
  std::shared_ptr<snapshot::StoreGate> storeGate;
  // Shared by the two directions' handlers: one of them at a time steps an
  // item aside from a name both sides took, after checking the other side
  // still holds it, so a clash costs one conflict copy. May be null.
  std::shared_ptr<snapshot::StoreGate> asideGate;
  // Told of every cloud item this engine deletes; may be null.
  std::shared_ptr<snapshot::DeletedCloudIDs> deletedCloudIDs;
  // Shared by the two directions' handlers: the downloads renamed into
  // place whose completion is not recorded yet. May be null.
  std::shared_ptr<LandingDownloads> landing;
  OperationTaskManagerPtr taskManager;
  OperationVeskPtr vesk;
  std::shared_ptr<fseventqueue::EventQueue> doneQueue;   // operation-done events of the direction
  std::shared_ptr<fseventqueue::EventQueue> retryQueue;  // retry events of the operations' side
  log::Logger logger;
  std::string rootPath;  // the mapping's local folder
  // Which folder that path named when the engine began; none: no check.
  std::optional<fs::DirIdentity> rootIdentity;
};

// The regular file at `path` (not a link) holds `size` bytes whose SHA-1
// is `sha1`; false when either is unknown.
bool FileHoldsBytes(const std::string& path, std::int64_t size, const std::string& sha1);

// How a walk up a cloud folder's parents ended.
enum class CloudWalkEnd { Stopped, AtTop, AboveTheDrive, TooDeep };
// Walks from the cloud folder `from` up its parents towards the folder `top`
// (the mapping's cloud root), asking the cloud for each; `stop` (may be
// empty) is told of every folder below `top` and ends the walk by answering
// true. A chain deeper than any synced tree, or one that loops, ends TooDeep.
clienterror::Result<CloudWalkEnd> WalkCloudFoldersUp(const runtime::Context& ctx, OperationVesk& vesk,
                                                     const std::string& driveID, std::string from,
                                                     const std::string& top,
                                                     const std::function<bool(const std::string&)>& stop = {});

// The retry event that brings the local item at `path` (its record
// `entry`) round to the upload again at `at`, as an item to create.
fsevent::EventPtr LocalCreateRetryEvent(const std::string& path, const entity::LocalSnapshotEntry& entry,
                                        runtime::Time at);

// Writes the records of a finished transfer at `path` at once, the cloud
// one first and the local one only after it, as a store orders them. The
// task row goes when the transfer callback returns; until the turn's store
// the records would live in memory only, and after a stop a restart would
// not know the file was synced, so a change made to it meanwhile (a delete
// above all) would go unseen. A record that cannot be written alone waits
// for that store. Call with the store gate held.
void StoreTransferRecords(const runtime::Context& ctx, const HandlerParts& parts, const std::string& path,
                          const log::Logger& logger);

inline constexpr std::size_t kOperationQueueCapacity = 5000;

class BaseOperationHandler final : public components::SyncOperationHandler {
 public:
  BaseOperationHandler(HandlerParts parts, OperationFunc dispatch);
  ~BaseOperationHandler() override;
  BaseOperationHandler(const BaseOperationHandler&) = delete;
  BaseOperationHandler& operator=(const BaseOperationHandler&) = delete;

  clienterror::Error Start() override;
  void Stop() override;
  void Push(SyncOperationPtr op) override;
  void WaitEndOperationNotify() override;

  void SetOperationCallback(OperationCallback fn) { operationCallback_ = std::move(fn); }
  void SetTransferCallback(TransferCallback fn) { transferCallback_ = std::move(fn); }
  void SetTransferPartCompleteCallback(TransferPartCompleteCallback fn) { partCompleteCallback_ = std::move(fn); }
  void SetAbnormalStopCallback(AbnormalStopCallback fn) { abnormalStopCallback_ = std::move(fn); }
  void SetHistoryRepo(std::shared_ptr<repo::HistoryRepo> r) { historyRepo_ = std::move(r); }

  // 0 stopped, 1 starting, 2 running.
  std::int64_t State() const { return state_.load(); }

  // A transfer that failed for a cause that passes (a full disk, a locked
  // database) stops the engine with that cause, so that its owner starts it
  // again once the cause is gone instead of the file being given up. True
  // when it did; any thread.
  bool StopOnTransientFailure(const clienterror::Error& err);
  // The mapping's folder was removed, moved or replaced since the engine
  // began: the engine stops for its root and true comes back. Any thread.
  bool StopOnRemovedRoot();

  // Retries the operation later or records its failure (handler thread).
  void HandleFailedOperation(const runtime::Context& ctx, const SyncOperationPtr& op, const clienterror::Error& err);
  // A history row for the operation, from `start` to now; nothing for a
  // NoOp or without a history repository.
  clienterror::Error SaveHistoryByOperation(const SyncOperationPtr& op, const runtime::Time& start);
  entity::HistoryEntry HistoryEntryFromOperation(const SyncOperationPtr& op, const runtime::Time& start) const;
  // Tells the done queue's reader that an operation finished; any thread.
  clienterror::Error PushOpDoneEvent();
  // A history row for a finished transfer; nothing without a repository.
  // A row refused for a passing cause (the store held by another program,
  // a full disk) is kept and written before the next one, or at the stop.
  clienterror::Error SaveHistoryByTransferTask(const TransferReport& task);
  std::size_t PendingHistoryCount() const;
  static entity::HistoryEntry HistoryEntryFromTask(const TransferReport& task);
  const TransferCallback& GetTransferCallback() const { return transferCallback_; }
  const TransferPartCompleteCallback& GetTransferPartCompleteCallback() const { return partCompleteCallback_; }
  // The retry event of a failed operation, due by the handler's clock.
  fsevent::EventPtr GetRetryEvent(const SyncOperationPtr& op) const;
  // The cloud record's hash of the operation's file at its revision; empty
  // when the record is gone or holds another revision.
  std::string RecordedCloudHash(const syncoperation::SyncOperation& op) const;
  // The sequence of the operation's item's record on its side (by the
  // operation's file id); zero when there is none.
  idgenerator::SequenceID RecordSeqID(const syncoperation::SyncOperation& op, bool upload) const;

  runtime::Time Now() const;
  const HandlerParts& Parts() const { return parts_; }
  const runtime::Context& Context() const { return ctx_; }
  const log::Logger& Logger() const { return parts_.logger; }

 private:
  void Run();
  void HandleOperation(const SyncOperationPtr& op);
  // Writes the kept rows, then `entry`; a row refused for a passing cause
  // is kept. The first error, if any.
  clienterror::Error InsertHistory(const char* event, std::optional<entity::HistoryEntry> entry);

  HandlerParts parts_;
  OperationFunc dispatch_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::atomic<std::int64_t> state_{0};
  runtime::Channel<SyncOperationPtr> queue_{kOperationQueueCapacity};
  runtime::Channel<SyncOperationPtr> endOpNotify_{0};
  OperationCallback operationCallback_;
  TransferCallback transferCallback_;
  TransferPartCompleteCallback partCompleteCallback_;
  AbnormalStopCallback abnormalStopCallback_;
  std::shared_ptr<repo::HistoryRepo> historyRepo_;
  mutable std::mutex historyMu_;
  std::vector<entity::HistoryEntry> pendingHistory_;  // under historyMu_
  std::mutex stopMu_;
  std::atomic<std::thread::id> threadID_{};
  runtime::Thread thread_;  // last: runs Run() over the members above
};

}  // namespace sylvane::syncoperationhandler
