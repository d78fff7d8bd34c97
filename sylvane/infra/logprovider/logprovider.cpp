/*
 * Builds the log fields for a file-system event and extends a logger with the field provider found
 * on a context. The detail set starts with eight fixed fields and then grows by the event's
 * action, source, file type and event type, while the summary stays at three. The functions keep
 * no state, and both field builders accept a null event.
 */
#include "sylvane/infra/logprovider/logprovider.h"

#include <string>

namespace sylvane::logprovider {

using fsevent::EventAction;

// Two cases return the logger unchanged: no value under the key, and a stored provider pointer
// that is itself null.
log::Logger WithContext(const runtime::Context& ctx, const log::Logger& logger) {
  const auto* provider = ctx.ValueAs<log::FieldProviderPtr>(kLogProviderKey);
  if (provider == nullptr || *provider == nullptr) return logger;
  return logger.WithFieldProvider({*provider});
}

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
  // The two optional ids are logged only when set, so their absence from a line means they were
  // empty.
  if (!evt->SyncFromFileID.empty()) out.push_back(log::String("SyncFromFileID", evt->SyncFromFileID));
  if (!evt->RevisionID.empty()) out.push_back(log::String("fRevisionID", evt->RevisionID));
  if (evt->Action == EventAction::Rename || evt->Action == EventAction::Move)
    out.push_back(log::String("MoveFromPath", evt->MoveFromPath));
  // An EventSource that is neither Cloud nor Local adds no time field.
  if (evt->EventSource == fsevent::EventSource::Cloud) {
    out.push_back(log::String("CloudModifyTime", runtime::FormatDbTime(evt->CloudModifyTime)));
  } else if (evt->EventSource == fsevent::EventSource::Local) {
    out.push_back(log::String("LocalModifyTime", runtime::FormatDbTime(evt->LocalModifyTime)));
  }
  // A file's revision is logged here even when empty, so a file with RevisionID "rev" shows it
  // twice, as "fRevisionID" and as "revID"; a directory shows it only under the first key.
  if (evt->Type == fsevent::EventFileType::File) {
    out.push_back(log::Int64("Size", evt->Size));
    out.push_back(log::String("Hash", evt->Hash));
    out.push_back(log::String("revID", evt->RevisionID));
  }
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

}  // namespace sylvane::logprovider
