#pragma once

// The shared rules that apply one file-system event to one side's snapshot
// and fold it into the change tree of the current pass. A call ends with the event
// applied, dropped (both results empty) or rewritten: the replacement is to
// be handled next, through the same handler, in place of the event.
// Handlers keep no state of their own; each instance is driven by one
// processor thread at a time (not thread-safe against itself). They may wait
// briefly (10 or 20 ms on the context's clock) before a rewrite.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/changedtree/change_tree.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/fseventprocessor/event_handler.h"
#include "sylvane/domain/snapshot/snapshot.h"

namespace sylvane::eventhandler {

using fsevent::EventPtr;
// The contract the processors hold handlers through (declared beside them).
using fseventprocessor::EventHandler;
using fseventprocessor::EventHandlerPtr;
using fseventprocessor::HandleResult;

// A Create, Modify, Rename or Move without a file id: the snapshot is keyed
// by id, so such an event is refused rather than written under an empty id.
SYLVANE_ERROR_CODE(ErrEventWithoutFileID);

// The handler operation of the event's action; NoOp and unknown actions are
// dropped (null, no error).
HandleResult HandleByAction(EventHandler& handler, const runtime::Context& ctx, const EventPtr& evt,
                            changedtree::ChangeTree& tree);

// A scan reports what the cloud holds now, not a change of some moment: a
// file revision other than the record's, with other content, is a version
// the engine has not seen, whatever the record's cloud time says (a rename
// or move answer moves that time on without bringing any content).
bool ScanShowsUnseenContent(const fsevent::Event& evt, const entity::SnapshotEntry& entry);

// A move answer carries the file's cloud time, not its bytes: a record can
// hold the time of an edit the engine never took, with the old revision. A
// report of that same moment under another revision, with other content, is
// that edit, not a stale report. Its place is no newer than the record's.
bool EditAtTheRecordedTime(const fsevent::Event& evt, const entity::SnapshotEntry& entry);

// A new snapshot entry built from the event and the entry the snapshot holds
// at the event's path (null when there is none or it is not to be kept).
template <class E>
using BuildEntryFunc = std::function<std::shared_ptr<E>(const fsevent::Event& evt, const std::shared_ptr<E>& old)>;

// "<name>.d-<hex>.download" or "d-<hex>.download": the working file of the
// engine's own download, renamed onto its target when it completes.
bool IsOwnDownloadWorkingName(std::string_view name);

// The local file beside `path` (in its folder, under another name) on the
// inode number of file record `record`, keeping the record's size and
// modification time: the recorded file, renamed there. Empty when there is
// none (another file on a freed number keeps neither).
std::string RecordedFileBeside(const std::string& path, const entity::SnapshotEntry& record);

// The shared rules over one snapshot entry kind (instantiated for the local
// and the remote entry). Stateless besides its fixed fields.
// The spare name an item takes while it steps aside in a cycle of renames
// (a swap, a rotation), until its own report brings it to its new place.
inline std::string CycleSpareName(const std::string& name, const std::string& id) {
  return fs::CycleSpareName(name, id);
}
inline bool IsCycleSpareName(const std::string& name, const std::string& id) {
  return name.ends_with(fs::CycleSpareName("", id));
}

template <class E>
class BaseEventHandler final : public EventHandler {
 public:
  using EntryPtr = std::shared_ptr<E>;
  using SnapshotPtr = std::shared_ptr<snapshot::Snapshot<E>>;

  BaseEventHandler(SnapshotPtr snapshot, log::Logger logger, BuildEntryFunc<E> buildEntryFunc)
      : snapshot_(std::move(snapshot)), logger_(std::move(logger)), buildEntryFunc_(std::move(buildEntryFunc)) {}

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

  const SnapshotPtr& Snapshot() const { return snapshot_; }
  const log::Logger& Logger() const { return logger_; }

  // The event is not newer than what the entry at its target path holds.
  bool isEvtAlreadyProcessed(const fsevent::Event& evt, const EntryPtr& entry) const;
  // The delete still applies to the entry at its path.
  bool shouldDoDelete(const fsevent::Event& evt, const EntryPtr& entry) const;
  // The item recorded at the arriving event's path steps aside under its
  // spare name, in the snapshot and in the tree, for the arriving one.
  clienterror::Error StepAside(const runtime::Context& ctx, const EventPtr& evt, const EntryPtr& atPath,
                               changedtree::ChangeTree& tree);

 private:
  // Moves a folder standing in the way of a rename cycle aside; true when
  // it did.
  clienterror::Result<bool> parkForCycle(const runtime::Context& ctx, const EventPtr& evt, const EntryPtr& atPath,
                                         changedtree::ChangeTree& tree);
  // The record at `path` whose inode number a new item took, while the path
  // holds an item of the record's kind again under another number (a
  // folder made again there): the record takes that number; true when it
  // did.
  clienterror::Result<bool> rekeyRecordTakenAgain(const runtime::Context& ctx, const std::string& path,
                                                  const EntryPtr& record);
  // A local file reported at a path whose recorded file was renamed to
  // another name in the same folder: the record steps aside under its
  // spare name (true when it did), for its own report to move it on.
  clienterror::Result<bool> fileMovedOnBeside(const runtime::Context& ctx, const EventPtr& evt, const EntryPtr& atPath,
                                              changedtree::ChangeTree& tree);
  clienterror::Error handleModifyEvtWhenIdNotMatch(const runtime::Context& ctx, const EventPtr& evt,
                                                   const EntryPtr& old, changedtree::ChangeTree& tree);
  // ErrEventWithoutFileID (logged) for an event that names no file.
  clienterror::Error refuseWithoutFileID(const EventPtr& evt) const;
  // Writes the entry at the event's path back with the side's time and state.
  clienterror::Error markMovedEntry(const runtime::Context& ctx, const EventPtr& evt);
  // A local file's rename or move whose target name another file's record
  // holds, that file standing there, the moved one gone from there: its
  // record (now at `srcPath`) parks beside under its spare name, where the
  // move is filed; true when it did.
  clienterror::Result<bool> parkMoveBesideTakenName(const runtime::Context& ctx, const EventPtr& evt,
                                                    const std::string& srcPath, changedtree::ChangeTree& tree);
  // A local file judged unchanged by its size, time and (where its inode
  // change time moved) bytes: its record takes the change time seen, so the
  // next scan reads the bytes only if the inode changes again.
  void recordChangeTime(const runtime::Context& ctx, const fsevent::Event& evt, const EntryPtr& entry);

  SnapshotPtr snapshot_;
  log::Logger logger_;
  BuildEntryFunc<E> buildEntryFunc_;
};

using LocalBaseEventHandler = BaseEventHandler<entity::LocalSnapshotEntry>;
using RemoteBaseEventHandler = BaseEventHandler<entity::RemoteSnapshotEntry>;

}  // namespace sylvane::eventhandler
