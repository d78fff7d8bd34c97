/*
 * Turns events, scan pairs and operations into ordered lists of key/value log fields, and attaches
 * such lists to a logger or a context. The two detail builders for events and operations write a
 * fixed head of keys first, then append more by action, source or direction, and type, so only the
 * head keys have stable positions. The builders keep no state and answer a null input with an
 * empty list. The remaining functions hand a freshly built list to the logger's With or to
 * ContextWithFields, which deals with a provider the context already carries.
 */
#include "sylvane/domain/logprovider/logprovider.h"

#include <string>

namespace sylvane::logprovider {

using fsevent::EventAction;
using syncoperation::OperationAction;
using syncoperation::SyncDirection;

// The checks after the eight head keys are independent of each other, so their keys add up. A
// local file rename gives the head, then MoveFromPath, LocalModifyTime, Size, Hash and revID, in
// that order.
std::vector<log::Field> LogFsEventDetail(const fsevent::Event* evt) {
  std::vector<log::Field> out;
  if (evt == nullptr) return out;
  out.push_back(log::String("evtID", evt->GetEventID()));
  out.push_back(log::String("fID", evt->FileID));
  out.push_back(log::String("pID", evt->ParentFileID));
  out.push_back(log::String("fName", evt->Name));
  out.push_back(log::String("fPath", evt->Path));
  out.push_back(log::String("Action", std::string(fsevent::String(evt->Action))));
  out.push_back(log::String("Type", std::string(fsevent::String(evt->Type))));
  out.push_back(log::String("Source", std::string(fsevent::String(evt->EventSource))));
  // Empty ids are left out here rather than logged blank. A file event with a revision shows it
  // twice, as fRevisionID from this check and as revID below, where it is written even when empty.
  if (!evt->SyncFromFileID.empty()) out.push_back(log::String("SyncFromFileID", evt->SyncFromFileID));
  if (!evt->RevisionID.empty()) out.push_back(log::String("fRevisionID", evt->RevisionID));
  if (evt->Action == EventAction::Rename || evt->Action == EventAction::Move)
    out.push_back(log::String("MoveFromPath", evt->MoveFromPath));
  // A source other than these two gets no time key.
  if (evt->EventSource == fsevent::EventSource::Cloud) {
    out.push_back(log::String("CloudModifyTime", runtime::FormatDbTime(evt->CloudModifyTime)));
  } else if (evt->EventSource == fsevent::EventSource::Local) {
    out.push_back(log::String("LocalModifyTime", runtime::FormatDbTime(evt->LocalModifyTime)));
  }
  if (evt->Type == fsevent::EventFileType::File) {
    out.push_back(log::Int64("Size", evt->Size));
    out.push_back(log::String("Hash", evt->Hash));
    out.push_back(log::String("revID", evt->RevisionID));
  }
  // Retry keys come on top of those for source and type, so a retried cloud folder event still
  // shows CloudModifyTime.
  if (evt->EventType == fsevent::EventType::RetryEvent) {
    out.push_back(log::Int64("TotalRetryCnt", evt->TotalRetryCnt));
    out.push_back(log::Int64("RetriedCnt", evt->RetriedCnt));
    out.push_back(log::Int64("BaseDuration", evt->BaseDuration));
    // The engine's full event field set files the next retry time under this key.
    out.push_back(log::String("BackoffFactor", runtime::FormatDbTime(evt->GetNextRetryTime())));
  }
  return out;
}

std::vector<log::Field> LogFsEventSummery(const fsevent::Event* evt) {
  std::vector<log::Field> out;
  if (evt == nullptr) return out;
  out.push_back(log::String("evtID", evt->GetEventID()));
  out.push_back(log::String("fID", evt->FileID));
  out.push_back(log::String("Type", std::string(fsevent::String(evt->Type))));
  return out;
}

// The L and R prefixes keep the two halves apart within one record, where equal keys would
// collide.
std::vector<log::Field> LogFsCombineEventDetail(const fsevent::CombineScanEvent* evt) {
  std::vector<log::Field> out;
  if (evt == nullptr) return out;
  // Binding to a const reference keeps the half valid for the whole block even if the accessor
  // returns it by value; an empty half adds no keys.
  if (const auto& l = evt->LocalEvent()) {
    out.push_back(log::String("LEvtId", l->GetEventID()));
    out.push_back(log::String("LFId", l->FileID));
    out.push_back(log::String("LType", std::string(fsevent::String(l->Type))));
    out.push_back(log::String("LPath", l->Path));
    out.push_back(log::String("LAction", std::string(fsevent::String(l->Action))));
  }
  if (const auto& r = evt->RemoteEvent()) {
    out.push_back(log::String("REvtId", r->GetEventID()));
    out.push_back(log::String("RFId", r->FileID));
    out.push_back(log::String("RPId", r->ParentFileID));
    out.push_back(log::String("RRevId", r->RevisionID));
    out.push_back(log::String("RType", std::string(fsevent::String(r->Type))));
    out.push_back(log::String("RFName", r->Name));
    out.push_back(log::String("RAction", std::string(fsevent::String(r->Action))));
  }
  return out;
}

std::vector<log::Field> LogOperationDetail(const syncoperation::SyncOperation* op) {
  std::vector<log::Field> out;
  if (op == nullptr) return out;
  out.push_back(log::String("opID", op->ID));
  out.push_back(log::String("evtID", op->EventID));
  out.push_back(log::String("localPath", op->LocalPath));
  out.push_back(log::String("driveID", op->DriveID));
  out.push_back(log::String("name", op->Name));
  out.push_back(log::String("fileID", op->FileID));
  out.push_back(log::String("parentID", op->ParentID));
  out.push_back(log::Int64("type", op->Type));
  out.push_back(log::String("Action", std::string(syncoperation::String(op->Action))));
  out.push_back(log::String("seqID", op->SeqID.String()));
  if (!op->SyncFromFileID.empty()) out.push_back(log::String("SyncFromFileID", op->SyncFromFileID));
  // These three actions leave an old location behind, so both the old path and the old parent are
  // logged, even when blank.
  if (op->Action == OperationAction::Rename || op->Action == OperationAction::Move ||
      op->Action == OperationAction::RenameToResolve) {
    out.push_back(log::String("MoveFromPath", op->MoveFromPath));
    out.push_back(log::String("moveFromParentID", op->MoveFromParentID));
  }
  // Only the two named directions carry a time.
  if (op->Direction == SyncDirection::Download) {
    out.push_back(log::String("CloudModifyTime", runtime::FormatDbTime(op->RemoteModify)));
  } else if (op->Direction == SyncDirection::Upload) {
    out.push_back(log::String("LocalModifyTime", runtime::FormatDbTime(op->LocalModify)));
  }
  // Type 0 is a file; other types, such as a folder's 1, end with the keys above.
  if (op->Type == 0) {
    out.push_back(log::Int64("Size", op->Size));
    out.push_back(log::String("Hash", op->Hash));
    out.push_back(log::String("revID", op->RevisionID));
    // State and progress are tied to a task, so a file operation without a TaskID shows neither.
    if (!op->TaskID.empty()) {
      out.push_back(log::String("state", std::string(syncoperation::String(op->State))));
      out.push_back(log::Int64("progress", op->Progress));
    }
    // The retry count is logged only beside an error text; with an empty Error it is dropped
    // whatever its value.
    if (!op->Error.empty()) {
      out.push_back(log::String("error", op->Error));
      out.push_back(log::Int64("retryCount", op->RetryCount));
    }
  }
  return out;
}

// The field list is built once, at this call, not again for each line the returned logger writes.
log::Logger WithEventDetail(const log::Logger& logger, const fsevent::EventPtr& evt) {
  return logger.With(LogFsEventDetail(evt));
}

// A null event is not turned away here: it becomes an empty list that still goes through
// ContextWithFields.
runtime::Context ContextWithEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt) {
  return ContextWithFields(ctx, LogFsEventSummery(evt));
}

runtime::Context ContextWithOperation(const runtime::Context& ctx, const syncoperation::SyncOperationPtr& op) {
  // Returning early means a context without a provider does not gain one for a null operation.
  if (op == nullptr) return ctx;
  return ContextWithFields(ctx, {log::String("opID", op->ID), log::String("evtID", op->EventID)});
}

}  // namespace sylvane::logprovider
