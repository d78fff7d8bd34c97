#pragma once

// The change record that flows through a sync engine, from the watchers and
// scanners through the queues, handlers and change trees to the operation.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/runtime/timetext.h"

namespace sylvane::fsevent {

using Time = ::sylvane::runtime::Time;
using ::sylvane::idgenerator::SequenceID;

// All four enumerations are stored as integers; a row may hold a value
// outside the named ones, which is why each has a text for "other".

enum class EventAction : std::int32_t {
  Create = 0,
  Delete = 1,
  Rename = 2,  // new name, same parent folder
  Move = 3,    // new parent folder, maybe a new name
  Modify = 4,
  NoOp = 5,  // placeholder parent a change tree needs
};
// "Create" .. "NoOp"; "" for any other value.
std::string_view String(EventAction a);

enum class EventSource : std::int32_t {
  Cloud = 0,
  Local = 1,
};
// "cloud", "local"; "" for any other value.
std::string_view String(EventSource s);

enum class EventType : std::int32_t {
  NotifyEvent = 0,
  FullScanEvent = 1,
  FullScanEndEvent = 2,
  OpDoneEvent = 3,
  RetryEvent = 4,
};
// "NotifyEvent" .. "RetryEvent"; "UnknownEvent" for any other value.
std::string_view String(EventType t);

enum class EventFileType : std::int32_t {
  File = 0,
  Dir = 1,
};
// "file", "dir"; "unknown" for any other value.
std::string_view String(EventFileType t);

struct Event;
using EventPtr = std::shared_ptr<Event>;

// Strings are UTF-8, "" means not set; the zero time means "not set".
// An event is handed between threads through queues only and has no lock.
struct Event {
  SequenceID ID;
  std::string DriveID;
  std::string FileID;
  std::string SyncFromFileID;
  std::string Name;
  std::string ParentFileID;
  std::string Path;
  std::string RevisionID;
  std::string MoveFromPath;
  std::string MoveFromParentID;
  EventFileType Type = EventFileType::File;
  EventAction Action = EventAction::Create;
  std::int64_t Size = 0;
  std::string Hash;
  std::string Crc64;
  ::sylvane::fsevent::EventSource EventSource = ::sylvane::fsevent::EventSource::Cloud;
  ::sylvane::fsevent::EventType EventType = ::sylvane::fsevent::EventType::NotifyEvent;
  Time LocalModifyTime;
  Time CloudModifyTime;
  // A local item's inode change time from the stat that gave its size and
  // time, ns since the Unix epoch; 0 unknown. Kept in memory only.
  std::int64_t ChangeNanos = 0;
  std::string DeltaCursor;
  int TotalRetryCnt = 0;
  int BaseDuration = 0;  // whole seconds
  int BackoffFactor = 0;
  int RetriedCnt = 0;
  Time NextRetryTime;
  // A local Delete the watcher saw as the item's removal (unlinked, or moved
  // out of the tree), never as the first half of a rename inside it: an
  // item that comes next on the freed inode number is another item.
  bool Removal = false;
  // A local Create the watcher saw as the end of a rename whose first half
  // it had already reported alone, as a removal (the kernel queued the
  // halves apart): that Delete of the item's inode number is its old place.
  bool RenameEndAfterRemoval = false;
  // A cloud scan's listing of an item under the name and folder where its
  // record stood when the folder's records were read: should the record
  // stand elsewhere by the time the listing is handled, the engine moved it
  // since, and the listing is older than that move.
  bool ListedWhereRecorded = false;
  // A cloud scan's delete of an item the same scan listed at another place:
  // only its old place is empty. Kept in memory only.
  bool ListedElsewhere = false;
  // A local folder move onto the name of an item deleted in the same pass:
  // the cloud item still at that name goes to the recycle bin first, or the
  // move would find the name taken. Kept in memory only.
  bool ReplacesDeleted = false;
  // A cloud Create that a change tree folded over the cloud's Delete of the
  // item that stood at its name in the same pass: that item's id and when
  // the cloud deleted it (empty and zero when none). The delete covers only
  // versions of the item from before it. Kept in memory only.
  std::string ReplacedFileID;
  Time ReplacedDeletedAt;
  // A cloud delete of an item in a folder whose own delete yielded to
  // changes here, the item holding nothing the delete did not cover: the
  // item goes while the folder stays. Kept in memory only.
  bool InFolderThatStays = false;

  bool IsDir() const { return Type == EventFileType::Dir; }
  const Time& GetNextRetryTime() const { return NextRetryTime; }
  // A new, independent event with every field equal.
  EventPtr Clone() const;
  // Prefix by source and kind, "-", the sequence id text: "ln-3-42".
  // Kinds and sources without a prefix give "-3-42".
  std::string GetEventID() const;

  friend bool operator==(const Event&, const Event&) = default;
};

// The id prefix of a source and kind; "" where the table has none.
std::string_view EventIDPrefix(EventSource source, EventType type);

// A local notify event; a Rename or Move is decided again from the two
// paths (same parent folder: Rename, else Move). `ID` is left for the caller.
EventPtr NewLocalNotifyEvent(std::string path, std::string moveFromPath, EventAction action, bool isDir);

// A cloud notify event; `Path` stays empty until the handler places it.
EventPtr NewCloudNotifyEvent(std::string name, std::string fileID, std::string parentFileID, EventAction action,
                             bool isDir);

// A cloud NoOp event for a placeholder parent at `path`.
EventPtr NewNoOpCloudNotifyEvent(std::string path, bool isDir);

// A bare notify event (the merged tree's root events).
EventPtr NewNotifyEvent(std::string name, std::string path, EventAction action);

// A retry copy of `evt`, due `baseDuration` seconds after `now`; the factor
// and the retried count do not enter the delay.
EventPtr NewRetryEvent(const Event& evt, int totalRetryCnt, int retriedCnt, int baseDuration, int backoffFactor,
                       const Time& now);
// As above, due after the current time of the system clock.
EventPtr NewRetryEvent(const Event& evt, int totalRetryCnt, int retriedCnt, int baseDuration, int backoffFactor);

// The local and the cloud item of one path found by a side-by-side scan;
// either half may be null. The end marker has both null and FullScanEnd set.
class CombineScanEvent {
 public:
  CombineScanEvent() = default;
  CombineScanEvent(EventPtr localEvent, EventPtr remoteEvent)
      : localEvent_(std::move(localEvent)), remoteEvent_(std::move(remoteEvent)) {}

  const EventPtr& LocalEvent() const { return localEvent_; }
  const EventPtr& RemoteEvent() const { return remoteEvent_; }

  bool FullScanEnd = false;

 private:
  EventPtr localEvent_;
  EventPtr remoteEvent_;
};
using CombineScanEventPtr = std::shared_ptr<CombineScanEvent>;

CombineScanEventPtr NewCombineScanEvent(EventPtr localEvent, EventPtr remoteEvent);
// The marker that ends a side-by-side scan.
CombineScanEventPtr NewCombineScanEndEvent();

}  // namespace sylvane::fsevent
