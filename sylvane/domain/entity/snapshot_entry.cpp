/*
 * Gives the two entry kinds the behaviour that the shared accessors leave to them: time
 * conversion, the id check, cloning and field-wise comparison. Modification times pass through one
 * pair of converters, so a local and a cloud entry given the same instant store the same count.
 * Each kind's == compares tuples built by its own Fields overload.
 */
#include "sylvane/domain/entity/snapshot_entry.h"

#include <tuple>

#include "sylvane/common/runtime/panic.h"

namespace sylvane::entity {

std::string_view String(EntryState s) {
  switch (s) {
    case EntryState::WaitToUpload:
      return "WaitToUpload";
    case EntryState::WaitToDownload:
      return "WaitToDownload";
    case EntryState::Uploading:
      return "Uploading";
    case EntryState::Downloading:
      return "Downloading";
    case EntryState::Synced:
      return "Synced";
    case EntryState::Failed:
      return "Failed";
    case EntryState::Canceled:
      return "Canceled";
  }
  // Reached by values such as 7 or -1. The switch has no default label, so a compiler's switch
  // check can point at a newly added state that has no text.
  return "";
}

std::int64_t TimeToUnixNano(const Time& t) { return t.UnixNano(); }

Time UnixNanoToTime(std::int64_t n) { return Time::FromUnixNano(n).Local(); }

Time LocalSnapshotEntry::GetModifyTime() const { return UnixNanoToTime(LocalModify); }

void LocalSnapshotEntry::SetModifyTime(Time t) { LocalModify = TimeToUnixNano(t); }

void LocalSnapshotEntry::SetID(std::string id) {
  // Raised before the assignment, so a refused call leaves the earlier id in place.
  if (id.empty()) ::sylvane::runtime::RaisePanic(std::string(kSetIDNil));
  ID = std::move(id);
}

std::shared_ptr<LocalSnapshotEntry> LocalSnapshotEntry::Clone() const {
  return std::make_shared<LocalSnapshotEntry>(*this);
}

namespace {
// A field missing from this list would be ignored by ==. The tuple holds references, valid only
// while the entry lives.
auto Fields(const LocalSnapshotEntry& e) {
  return std::tie(e.ID, e.ParentID, e.Name, e.Size, e.Hash, e.LocalModify, e.Crc64, e.RemoteFileID, e.RemoteRevisionID,
                  e.RemoteModifyAt, e.CreatedAt, e.UpdatedAt, e.State, e.Type, e.TaskID, e.Source, e.SeqID,
                  e.ChangeNanos);
}
auto Fields(const RemoteSnapshotEntry& e) {
  return std::tie(e.ID, e.ParentID, e.Name, e.DriveID, e.DisplayName, e.RevisionID, e.Size, e.Type, e.Hash,
                  e.RemoteModify, e.LocalModify, e.CreatedAt, e.UpdatedAt, e.Crc64, e.State, e.Source, e.TaskID,
                  e.SeqID);
}
// GetSyncFromID returns a reference, so the empty text must outlive the call.
const std::string kEmpty;
}  // namespace

bool operator==(const LocalSnapshotEntry& a, const LocalSnapshotEntry& b) { return Fields(a) == Fields(b); }

Time RemoteSnapshotEntry::GetModifyTime() const { return UnixNanoToTime(RemoteModify); }

void RemoteSnapshotEntry::SetModifyTime(Time t) { RemoteModify = TimeToUnixNano(t); }

const std::string& RemoteSnapshotEntry::GetSyncFromID() const { return kEmpty; }

bool operator==(const RemoteSnapshotEntry& a, const RemoteSnapshotEntry& b) { return Fields(a) == Fields(b); }

}  // namespace sylvane::entity
