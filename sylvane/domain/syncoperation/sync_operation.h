#pragma once

// One step of synchronisation: make the cloud follow a local change (Upload)
// or the disk follow a cloud change (Download). Operations live in memory
// only; each is made by the turn loop and handled once by one handler.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/fsevent/event.h"

namespace sylvane::syncoperation {

using Time = ::sylvane::runtime::Time;
using ::sylvane::idgenerator::SequenceID;

enum class OperationAction : std::int32_t {
  Create = 0,
  Delete = 1,
  Rename = 2,
  Move = 3,
  Modify = 4,
  NoOp = 5,
  RenameToResolve = 6,  // a rename that settles a conflict
};
// "Create" .. "RenameToResolve"; "" for any other value. The history stores
// this text.
std::string_view OperationActionToString(OperationAction a);
inline std::string_view String(OperationAction a) { return OperationActionToString(a); }

// The action for an event action: the same name for Create..Modify, NoOp for
// NoOp and anything else, RenameToResolve for a Rename on a merged entry that
// a conflict resolver added.
OperationAction ActionFromEvent(fsevent::EventAction action, bool resolveConflict);

enum class OperationState : std::int32_t {
  Waiting = 0,
  CheckSum = 1,
  Processing = 2,
  Fail = 3,
  Completed = 4,
  Retry = 5,
  Canceled = 6,
};
// "Waiting" .. "Canceled"; "" for any other value.
std::string_view String(OperationState s);

enum class SyncDirection : std::int32_t {
  Upload = 0,
  Download = 1,
};
// "Download" for 1, "Upload" for every other value.
std::string_view String(SyncDirection d);

class SyncOperation;
using SyncOperationPtr = std::shared_ptr<SyncOperation>;

class SyncOperation {
 public:
  std::string ID;
  std::string LocalPath;
  std::string DriveID;
  std::string Name;
  std::string FileID;
  std::string SyncFromFileID;
  std::string ParentID;
  std::string RevisionID;
  std::string MoveFromPath;
  std::string MoveFromParentID;
  int Type = 0;  // 0 file, 1 directory
  OperationAction Action = OperationAction::Create;
  SyncDirection Direction = SyncDirection::Upload;
  std::int64_t Size = 0;
  std::string Hash;
  Time LocalModify;
  Time RemoteModify;
  std::string RemoteFileID;
  std::string RemoteParentFileID;
  OperationState State = OperationState::Waiting;
  std::int64_t Progress = 0;
  std::string TaskID;
  int RetryCount = 0;
  int MaxRetryCnt = 0;
  std::string Error;
  SequenceID SeqID;
  std::string EventID;
  int BaseDuration = 0;  // whole seconds
  int BackOffFactor = 0;
  // A rename that parks an item under a spare name for a later move of the
  // same pass (a swap, a rotation): it carries what stands at the name, and
  // makes nothing where nothing does.
  bool Parks = false;
  // A move onto the name of an item deleted here in the same pass: what
  // the cloud still holds at the name goes to the recycle bin first.
  bool ReplacesDeleted = false;
  // A delete of an item the cloud's delete covered in a folder that stays
  // for the changes made in it here: only the item's own content is
  // looked at before it goes, not the folder's.
  bool InFolderThatStays = false;

  // True only on the end-of-turn marker; handlers test it before reading
  // any other field.
  bool IsEndOperation() const { return isEnd; }

  friend SyncOperationPtr NewEndSyncOperation();

 private:
  bool isEnd = false;
};

// The end-of-turn marker: every other field empty or zero.
SyncOperationPtr NewEndSyncOperation();

// "op-<turn>-<epoch>-<num>"; without an event a random version-4 UUID takes
// the place of the sequence id.
std::string GenOperationIDByEvent(const fsevent::Event* evt, std::int64_t turn);

// The operation the turn loop makes for one merged entry: a Download from
// the remote event when there is one, else an Upload from the local event,
// else a bare NoOp. `name` is the entry's current name.
SyncOperationPtr NewSyncOperation(const fsevent::Event* localEvent, const fsevent::Event* remoteEvent, std::string name,
                                  bool resolveConflict, std::int64_t turn);

}  // namespace sylvane::syncoperation
