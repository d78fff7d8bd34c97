#pragma once

// The local side's handler and its six handler kinds. Local events come as
// notify events (watcher), full-scan events (scanner) and retry events; the
// factory picks a kind per event, anew on every call. Notify events about
// folders start a rescan of the folder instead of trusting the watcher for
// its contents; retry events are re-checked against the snapshot by
// sequence id, and a local retry Create without a file id is stat'ed again.
// One caller at a time (the local or the side-by-side processor); the
// scan and stat hooks must be callable from that thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/domain/fseventprocessor/eventhandler/event_handler.h"
#include "sylvane/domain/scanner/scanner.h"
#include "sylvane/domain/watcher/local/stat_id_generator.h"
#include "sylvane/common/fs/fs.h"

namespace sylvane::eventhandler {

using LocalSnapshotPtr = std::shared_ptr<snapshot::Snapshot<entity::LocalSnapshotEntry>>;

// Queues a full scan of the folder at `rootPath` with no depth limit on the
// engine's local scanner; a refusal comes back as the error.
using DirScanFunc = std::function<clienterror::Error(const runtime::Context& ctx, const std::string& rootPath)>;

// What the stat-and-sequence-id generator gives for one path: the status
// read and the id drawn together with it.
struct StatWithSeqID {
  fs::FileInfo Info;
  idgenerator::SequenceID SeqID;
};
using StatAndGenSeqIDFunc = std::function<clienterror::Result<StatWithSeqID>(const std::string& path)>;
// The inode number of the path as text.
using InodeStringFunc = std::function<clienterror::Result<std::string>(const std::string& path)>;

// The local entry for a local event: state Uploading, the event's id as
// sequence id; the cloud link (file id, revision, cloud time) is kept from
// `old` when one is given.
std::shared_ptr<entity::LocalSnapshotEntry> GetLocalEntry(const fsevent::Event& evt,
                                                          const std::shared_ptr<entity::LocalSnapshotEntry>& old);

enum class HandlerKind {
  FullScanFile,
  FullScanDir,
  NotifyDir,
  NotifyFile,
  LocalRetry,
  CloudRetry,
};
std::string_view String(HandlerKind kind);

// One of the six kinds; Kind() tells which.
class LocalHandlerKind : public EventHandler {
 public:
  virtual HandlerKind Kind() const = 0;
};

// Chooses the kind of a local-side event: retry events by source, then
// folder events (notify or not), then file events.
class EventHandlerFactory {
 public:
  EventHandlerFactory(LocalSnapshotPtr snapshot, log::Logger logger, BuildEntryFunc<entity::LocalSnapshotEntry> build,
                      DirScanFunc scan, StatAndGenSeqIDFunc stat, InodeStringFunc inode = &fs::GetInodeString);
  ~EventHandlerFactory();
  EventHandlerFactory(const EventHandlerFactory&) = delete;
  EventHandlerFactory& operator=(const EventHandlerFactory&) = delete;

  LocalHandlerKind& GetEventHandler(const fsevent::Event& evt);
  const LocalSnapshotPtr& Snapshot() const { return snapshot_; }

 private:
  struct Kinds;
  LocalSnapshotPtr snapshot_;
  log::Logger logger_;
  std::unique_ptr<Kinds> kinds_;
};

class LocalEventHandler final : public EventHandler {
 public:
  LocalEventHandler(std::string rootPath, LocalSnapshotPtr snapshot, log::Logger logger, DirScanFunc scan,
                    StatAndGenSeqIDFunc stat, InodeStringFunc inode = &fs::GetInodeString);

  void PreHandlerEvent(const runtime::Context& ctx, const EventPtr& evt) override;
  HandleResult HandleCreateEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& tree) override;
  HandleResult HandleDeleteEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& tree) override;
  HandleResult HandleRenameEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& tree) override;
  HandleResult HandleMoveEvent(const runtime::Context& ctx, const EventPtr& evt,
                               changedtree::ChangeTree& tree) override;
  HandleResult HandleModifyEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& tree) override;
  // A folder's rename (not a removal) waits past the report of another
  // folder arriving round a cycle of names: its own report, later in the
  // burst, then finds its record to move. Any item's rename waits past the
  // move of a folder it is in: read after that folder went, its second half
  // found nothing, and the folder's scan at its new place finds the item.
  // So does an item's arrival the watcher found gone (not a removal) past
  // the arrival of the item's own folder elsewhere: the folder moved on
  // after the item came, and its move carries the item's record, where a
  // delete first would trash the cloud copy and send the item up anew.
  bool DeleteWaitsPast(const runtime::Context& ctx, const fsevent::Event& next, const fsevent::Event& waiting) override;
  // A folder parked under its spare name in the pass (or in one cut while
  // reports still came since the last settled one) whose own report never
  // came, with nothing at that name on disk: its listing where it stands
  // beside on its own number, or else its delete, as a scan of the disk
  // would find it.
  std::vector<EventPtr> EventsAtPassEnd(const runtime::Context& ctx, changedtree::ChangeTree& tree) override;
  // Notes the folders the pass left parked, for the next settled pass.
  void PassCutMidBurst(const runtime::Context& ctx, changedtree::ChangeTree& tree) override;

  // The kind that handles the event (chosen by the factory).
  LocalHandlerKind& GetEventHandler(const fsevent::Event& evt) { return factory_.GetEventHandler(evt); }

 private:
  bool isSyncRoot(const fsevent::Event& evt) const { return evt.Path == rootPath_; }
  // A file found gone (no removal seen) whose number stands beside it at a
  // name nothing is recorded at, with its size and time, was renamed there
  // and that name's report is not read yet (a scan that listed the folder
  // before the rename, or a rename's first half read late): the rename, in
  // place of the delete that would trash its cloud file. Null otherwise.
  EventPtr renamedBeside(const runtime::Context& ctx, const fsevent::Event& evt);
  // The local entry's cloud file id and revision into the event.
  void setCloudFileInfo(const runtime::Context& ctx, const EventPtr& evt, const std::string& path);
  // A scan's create names the place where it listed the item's folder
  // (whose inode comes as the event's parent id, taken out here): an item
  // gone from there and standing, on its own inode, where the folder's
  // record is now is reported there.
  void followFoldersRecord(const runtime::Context& ctx, const EventPtr& evt);
  // `waiting` is a watcher's report of an item found gone that was no
  // removal, and `next` the arrival, at another path, of the folder
  // recorded above the item (by its inode number).
  bool ArrivalFoundGoneWithItsFolder(const runtime::Context& ctx, const fsevent::Event& next,
                                     const fsevent::Event& waiting);
  // A scan's listing of the item of number `inode` standing beside `path`
  // (in the same folder, of the kind `dir` says), or null.
  EventPtr ListingBesideOnItsNumber(const std::string& path, const std::string& inode, bool dir);

  std::string rootPath_;
  log::Logger logger_;
  InodeStringFunc inode_;
  StatAndGenSeqIDFunc stat_;  // reads an item found at pass end, as a scan would
  EventHandlerFactory factory_;
  std::mutex parkedMu_;  // guards parkedEarlier_
  // The record ids of folders left parked by passes cut while reports still
  // came, until a pass ends settled.
  std::vector<std::string> parkedEarlier_;
};

std::shared_ptr<LocalEventHandler> NewLocalEventHandler(std::string rootPath, LocalSnapshotPtr snapshot,
                                                        log::Logger logger, DirScanFunc scan, StatAndGenSeqIDFunc stat);

// The hooks over the engine's local scanner (a scan of the folder with no
// other request field set) and its stat-and-sequence-id generator.
DirScanFunc ScanWithScanner(std::shared_ptr<scanner::Scanner<fsevent::EventPtr>> localScanner);
StatAndGenSeqIDFunc StatWithGenerator(std::shared_ptr<watcher::StatIdGenerator> generator);

// As the engine builds it: over its local scanner and its generator.
std::shared_ptr<LocalEventHandler> NewLocalEventHandler(
    std::string rootPath, LocalSnapshotPtr snapshot, log::Logger logger,
    std::shared_ptr<scanner::Scanner<fsevent::EventPtr>> localScanner,
    std::shared_ptr<watcher::StatIdGenerator> generator);

}  // namespace sylvane::eventhandler
