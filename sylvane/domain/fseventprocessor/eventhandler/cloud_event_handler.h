#pragma once

// The cloud side's handler: cloud events name files by cloud id and parent
// id, so it places them in the remote snapshot first and re-reads what a
// cloud Rename or Move also means (a move, a content change, a departure
// from the synced tree, a name collision) before the shared rules apply.
// One caller at a time (the cloud or the side-by-side processor).

#include <memory>
#include <optional>

#include "sylvane/domain/fseventprocessor/eventhandler/event_handler.h"
#include "sylvane/domain/snapshot/deleted_ids.h"

namespace sylvane::eventhandler {

using RemoteSnapshotPtr = std::shared_ptr<snapshot::Snapshot<entity::RemoteSnapshotEntry>>;

// The remote entry for a cloud event: state Downloading, the event's id as
// sequence id; the old entry is not used.
std::shared_ptr<entity::RemoteSnapshotEntry> GetRemoteEntry(const fsevent::Event& evt,
                                                            const std::shared_ptr<entity::RemoteSnapshotEntry>& old);

class CloudEventHandler final : public EventHandler {
 public:
  CloudEventHandler(RemoteSnapshotPtr snapshot, log::Logger logger);
  // The items this engine deleted itself: late reports of them are stale.
  // Set before the first event; may stay unset.
  void SetDeletedCloudIDs(std::shared_ptr<const snapshot::DeletedCloudIDs> deleted) { deleted_ = std::move(deleted); }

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

 private:
  // A Synced entry of the event's file id whose cloud time is not older.
  bool isEvtAlreadyProcessed(const runtime::Context& ctx, const fsevent::Event& evt) const;
  // The move of an item a scan or report shows away from its record's
  // place; none when it stands there or is not recorded.
  std::optional<HandleResult> moveFromTheRecordedPlace(const runtime::Context& ctx, const EventPtr& evt);
  // The edit of a report at the record's own time (EditAtTheRecordedTime),
  // taken as a modify where the record has the file; nothing when the
  // report is not such an edit.
  std::optional<HandleResult> editAtTheRecordedTime(const runtime::Context& ctx, const EventPtr& evt,
                                                    changedtree::ChangeTree& tree);
  // Whether the feed's report puts a file at a name the records give
  // another file dated at or after the report: that one took the name once
  // this file had left it again.
  bool nameTakenSince(const runtime::Context& ctx, const fsevent::Event& evt) const;
  // Whether a retry replays a report the cloud's delete of its item (or of
  // a folder above it) has overtaken since.
  bool retryOfAnItemTheCloudDeleted(const runtime::Context& ctx, const fsevent::Event& evt) const;

  RemoteBaseEventHandler base_;
  std::shared_ptr<const snapshot::DeletedCloudIDs> deleted_;
  // The items whose records a cloud delete took here, each at the delete's
  // cloud time: a change planned from an older report and retried after the
  // delete would bring the record back with no item behind it.
  snapshot::DeletedCloudIDs deletedInCloud_;
};

std::shared_ptr<CloudEventHandler> NewCloudEventHandler(RemoteSnapshotPtr snapshot, log::Logger logger);

}  // namespace sylvane::eventhandler
