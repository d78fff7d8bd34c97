/*
 * Turns the events of one merged entry into a single operation and gives the enums their text.
 * NewSyncOperation picks the event that drives the operation, and that choice fixes the direction;
 * GenOperationIDByEvent and ActionFromEvent then supply the id and the action, and the remaining
 * values are copied straight from the event. The end marker is built apart from this path and
 * carries nothing but its flag. Nothing here keeps state between calls.
 */
#include "sylvane/domain/syncoperation/sync_operation.h"

#include <fmt/format.h>

#include "sylvane/common/runtime/uuid.h"

namespace sylvane::syncoperation {

std::string_view OperationActionToString(OperationAction a) {
  switch (a) {
    case OperationAction::Create:
      return "Create";
    case OperationAction::Delete:
      return "Delete";
    case OperationAction::Rename:
      return "Rename";
    case OperationAction::Move:
      return "Move";
    case OperationAction::Modify:
      return "Modify";
    case OperationAction::NoOp:
      return "NoOp";
    case OperationAction::RenameToResolve:
      return "RenameToResolve";
  }
  return "";
}

OperationAction ActionFromEvent(fsevent::EventAction action, bool resolveConflict) {
  using fsevent::EventAction;
  switch (action) {
    case EventAction::Create:
      return OperationAction::Create;
    case EventAction::Delete:
      return OperationAction::Delete;
    case EventAction::Rename:
      // The flag matters for renames alone: a Move with resolveConflict set still comes out as a
      // plain Move.
      return resolveConflict ? OperationAction::RenameToResolve : OperationAction::Rename;
    case EventAction::Move:
      return OperationAction::Move;
    case EventAction::Modify:
      return OperationAction::Modify;
    case EventAction::NoOp:
      break;
  }
  // Shared by NoOp and by values outside the enum, so a number cast from elsewhere, such as 6 or
  // -1, ends as an operation that asks for no change.
  return OperationAction::NoOp;
}

std::string_view String(OperationState s) {
  switch (s) {
    case OperationState::Waiting:
      return "Waiting";
    case OperationState::CheckSum:
      return "CheckSum";
    case OperationState::Processing:
      return "Processing";
    case OperationState::Fail:
      return "Fail";
    case OperationState::Completed:
      return "Completed";
    case OperationState::Retry:
      return "Retry";
    case OperationState::Canceled:
      return "Canceled";
  }
  return "";
}

std::string_view String(SyncDirection d) { return d == SyncDirection::Download ? "Download" : "Upload"; }

SyncOperationPtr NewEndSyncOperation() {
  auto op = std::make_shared<SyncOperation>();
  // isEnd is private and has no setter; this function can write it only because the class names it
  // as a friend.
  op->isEnd = true;
  return op;
}

// With an event the id is repeatable: turn 7 and sequence {3, 42} give "op-7-3-42" on each call.
// Without one, two calls in the same turn give different ids.
std::string GenOperationIDByEvent(const fsevent::Event* evt, std::int64_t turn) {
  std::string seq = evt != nullptr ? evt->ID.String() : std::string();
  // Without an event the id still has to be unique within the turn.
  if (seq.empty()) seq = ::sylvane::runtime::NewUuidString();
  return fmt::format("op-{}-{}", turn, seq);
}

SyncOperationPtr NewSyncOperation(const fsevent::Event* localEvent, const fsevent::Event* remoteEvent, std::string name,
                                  bool resolveConflict, std::int64_t turn) {
  auto op = std::make_shared<SyncOperation>();
  op->Name = std::move(name);
  // An entry with both events whose conflict was not resolved goes down too.
  const fsevent::Event* evt = remoteEvent != nullptr ? remoteEvent : localEvent;
  // This test has to come before the direction is worked out: with both pointers null, evt ==
  // remoteEvent would hold and the result would pass for a download. The bare NoOp keeps its name
  // but has an empty ID.
  if (evt == nullptr) {
    op->Action = OperationAction::NoOp;
    return op;
  }
  // Direction follows from which argument was used, not from the event's own EventSource.
  const bool download = evt == remoteEvent;
  op->ID = GenOperationIDByEvent(evt, turn);
  op->LocalPath = evt->Path;
  // A local event's drive and parent ids are left out, so an Upload starts with both fields empty
  // even when the event has them filled.
  if (download) {
    op->DriveID = evt->DriveID;
    op->ParentID = evt->ParentFileID;
  }
  op->FileID = evt->FileID;
  op->SyncFromFileID = evt->SyncFromFileID;
  op->RevisionID = evt->RevisionID;
  op->MoveFromPath = evt->MoveFromPath;
  op->ReplacesDeleted = evt->ReplacesDeleted;
  op->InFolderThatStays = evt->InFolderThatStays;
  op->Type = static_cast<int>(evt->Type);
  op->Action = ActionFromEvent(evt->Action, resolveConflict);
  op->Direction = download ? SyncDirection::Download : SyncDirection::Upload;
  op->Size = evt->Size;
  op->LocalModify = evt->LocalModifyTime;
  op->RemoteModify = evt->CloudModifyTime;
  op->RetryCount = evt->RetriedCnt;
  op->MaxRetryCnt = evt->TotalRetryCnt;
  op->SeqID = evt->ID;
  op->EventID = evt->GetEventID();
  op->BaseDuration = evt->BaseDuration;
  op->BackOffFactor = evt->BackoffFactor;
  return op;
}

}  // namespace sylvane::syncoperation
