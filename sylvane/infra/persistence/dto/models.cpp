/*
 * Maps the engine's record types to their sqlite tables and converts times between their stored
 * text and runtime::Time. Each table function builds its model once, on first call, pairing column
 * names with member pointers, and hands out a reference to that one object. Times are written
 * through TimeArg and read back through the two decoders at the end, which must accept whatever
 * TimeArg produces.
 */
#include "sylvane/infra/persistence/dto/models.h"

namespace sylvane::dto {

using sqlite::kPrimaryKey;

// Example: 10:00 at +02:00 is stored as 08:00 and sorts before 09:00 UTC; stored as local
// readings, the two would sort the wrong way round. Only the instant survives, not the zone it was
// given in. Conditions on time columns have to bind their values through here as well, or text in
// another zone would be compared with UTC text.
sqlite::Value TimeArg(const runtime::Time& t) { return runtime::FormatDbTime(t.UTC()); }

// The table for the row type that the sync mapping converter fills. A member added to that type is
// stored only if it is listed here, and reaches the mapping only if the converter copies it too.
const sqlite::Model<SyncMappingModel>& SyncMappingModelTable() {
  using M = SyncMappingModel;
  // A function-local static: the first call builds it, concurrent first calls wait for that one,
  // and the reference returned stays valid until the program ends. The other table functions work
  // the same way. Column names and members are paired by hand, and swapping two of the same type,
  // such as FsID and FsIDOnCloud, would still compile while exchanging their data. The four list
  // columns hold sets as one text each, with members separated by "|".
  static const auto m = sqlite::Model<M>("SyncMappingModel")
                            .Table(M::TableName())
                            .Field("ID", &M::ID, kPrimaryKey)
                            .Field("DeviceName", &M::DeviceName)
                            .Field("DeviceID", &M::DeviceID)
                            .Field("UserID", &M::UserID)
                            .Field("FsID", &M::FsID)
                            .Field("FsIDOnCloud", &M::FsIDOnCloud)
                            .Field("LocalPath", &M::LocalPath)
                            .Field("LocalPathOnCloud", &M::LocalPathOnCloud)
                            .Field("RootInode", &M::RootInode)
                            .Field("DomainID", &M::DomainID)
                            .Field("DriveID", &M::DriveID)
                            .Field("SyncRootID", &M::SyncRootID)
                            .Field("SyncMode", &M::SyncMode)
                            .Field("Epoc", &M::Epoc)
                            .Field("LastRemoteCursor", &M::LastRemoteCursor)
                            .Field("Name", &M::Name)
                            .Field("CreatedAt", &M::CreatedAt)
                            .Field("UpdatedAt", &M::UpdatedAt)
                            .Field("UploadSpeedLimit", &M::UploadSpeedLimit)
                            .Field("DownloadSpeedLimit", &M::DownloadSpeedLimit)
                            .Field("UploadRoutineCount", &M::UploadRoutineCount)
                            .Field("DownloadRoutineCount", &M::DownloadRoutineCount)
                            .Field("IncludeFileExtList", &M::IncludeFileExtList)
                            .Field("IncludeFileCategoryList", &M::IncludeFileCategoryList)
                            .Field("ExcludeFileExtList", &M::ExcludeFileExtList)
                            .Field("ExcludeFileCategoryList", &M::ExcludeFileCategoryList)
                            .Field("SyncFileMinSize", &M::SyncFileMinSize)
                            .Field("SyncFileMaxSize", &M::SyncFileMaxSize)
                            .Field("EnableDelete", &M::EnableDelete)
                            .Field("InitialState", &M::InitialState)
                            .Field("StopReason", &M::StopReason)
                            .Field("LastSyncTime", &M::LastSyncTime);
  // Shared by all callers and const, so it can be read from several threads without a lock.
  return m;
}

// One row per history entry, with ID as the only key: the same file may appear in many rows. No
// index covers the other columns.
const sqlite::Model<entity::HistoryEntry>& HistoryEntryTable() {
  using M = entity::HistoryEntry;
  // transmittedSize is in memory only.
  static const auto m = sqlite::Model<M>("HistoryEntry")
                            .Field("ID", &M::ID, kPrimaryKey)
                            .Field("LocalPath", &M::LocalPath)
                            .Field("FileName", &M::FileName)
                            .Field("Action", &M::Action)
                            .Field("Direction", &M::Direction)
                            .Field("FileType", &M::FileType)
                            .Field("DomainID", &M::DomainID)
                            .Field("DriveID", &M::DriveID)
                            .Field("CloudParentFileID", &M::CloudParentFileID)
                            .Field("CloudFileID", &M::CloudFileID)
                            .Field("ShareID", &M::ShareID)
                            .Field("ShareLinkID", &M::ShareLinkID)
                            .Field("IsRapidUpload", &M::IsRapidUpload)
                            .Field("StartTime", &M::StartTime)
                            .Field("EndTime", &M::EndTime)
                            .Field("FileSize", &M::FileSize)
                            .Field("TransSpeed", &M::TransSpeed)
                            .Field("State", &M::State)
                            .Field("Error", &M::Error)
                            .Field("CustomInfo", &M::CustomInfo);
  return m;
}

// Besides its ID, a task is identified by its mapping and type together. The unique index allows
// one row for each such pair: "se-1" may have one task of every type, but a second row for "se-1"
// with the same type is refused by the database, even under a new ID. Code that starts a check
// again therefore has to update or replace the existing row.
const sqlite::Model<entity::CheckTask>& CheckTaskTable() {
  using M = entity::CheckTask;
  // The index columns are given by column name, not by member pointer, so renaming a column above
  // means changing the index list by hand as well.
  static const auto m = sqlite::Model<M>("CheckTask")
                            .Field("ID", &M::ID, kPrimaryKey)
                            .Field("SyncMappingID", &M::SyncMappingID)
                            .Field("Type", &M::Type)
                            .Field("State", &M::State)
                            .Field("Param", &M::Param)
                            .Field("Progress", &M::Progress)
                            .Field("Result", &M::Result)
                            .Field("LastResult", &M::LastResult)
                            .Field("CreatedAt", &M::CreatedAt)
                            .Field("UpdatedAt", &M::UpdatedAt)
                            .UniqueIndex("sid_type", {"SyncMappingID", "Type"});
  return m;
}

// Nothing but ID is unique, so the table itself does not limit the number of rows; keeping to a
// single record depends on callers using the same ID each time.
const sqlite::Model<entity::HealthCheckInfo>& HealthCheckInfoTable() {
  using M = entity::HealthCheckInfo;
  static const auto m = sqlite::Model<M>("HealthCheckInfo")
                            .Field("ID", &M::ID, kPrimaryKey)
                            .Field("SyncMappingsChecked", &M::SyncMappingsChecked)
                            .Field("UnhealthyMappings", &M::UnhealthyMappings)
                            .Field("NextCheckTime", &M::NextCheckTime)
                            .Field("LastCheckTime", &M::LastCheckTime)
                            .Field("CreatedAt", &M::CreatedAt)
                            .Field("UpdatedAt", &M::UpdatedAt);
  return m;
}

// Holds a cursor text with the time it was changed. Saving under an ID already present concerns
// that same row, because ID is the primary key.
const sqlite::Model<entity::RemoteDeltaCursor>& RemoteDeltaCursorTable() {
  using M = entity::RemoteDeltaCursor;
  static const auto m = sqlite::Model<M>("RemoteDeltaCursor")
                            .Field("ID", &M::ID, kPrimaryKey)
                            .Field("DeltaCursor", &M::DeltaCursor)
                            .Field("ModifyTime", &M::ModifyTime);
  return m;
}

// Stores an event whole, retry state included, so that a retry can be resumed from its row alone:
// the counts, the base duration, the backoff factor and the next retry time each have a column.
// The columns are the same for every kind of event, and those that do not apply hold whatever the
// member contains.
const sqlite::Model<fsevent::Event>& EventTable() {
  using M = fsevent::Event;
  // BackoffFactor is the factor itself here and NextRetryTime has its own column, whereas the log
  // fields of an event put the next retry time under the key "BackoffFactor". The two must not be
  // compared by name.
  static const auto m = sqlite::Model<M>("Event")
                            .Field("ID", &M::ID, kPrimaryKey)
                            .Field("DriveID", &M::DriveID)
                            .Field("FileID", &M::FileID)
                            .Field("SyncFromFileID", &M::SyncFromFileID)
                            .Field("Name", &M::Name)
                            .Field("ParentFileID", &M::ParentFileID)
                            .Field("Path", &M::Path)
                            .Field("RevisionID", &M::RevisionID)
                            .Field("MoveFromPath", &M::MoveFromPath)
                            .Field("MoveFromParentID", &M::MoveFromParentID)
                            .Field("Type", &M::Type)
                            .Field("Action", &M::Action)
                            .Field("Size", &M::Size)
                            .Field("Hash", &M::Hash)
                            .Field("Crc64", &M::Crc64)
                            .Field("EventSource", &M::EventSource)
                            .Field("EventType", &M::EventType)
                            .Field("LocalModifyTime", &M::LocalModifyTime)
                            .Field("CloudModifyTime", &M::CloudModifyTime)
                            .Field("DeltaCursor", &M::DeltaCursor)
                            .Field("TotalRetryCnt", &M::TotalRetryCnt)
                            .Field("BaseDuration", &M::BaseDuration)
                            .Field("BackoffFactor", &M::BackoffFactor)
                            .Field("RetriedCnt", &M::RetriedCnt)
                            .Field("NextRetryTime", &M::NextRetryTime);
  return m;
}

// A row describes one local entry together with the remote file id, revision and modification time
// recorded for it. No full path is stored, only ParentID and Name, so a path is resolved one level
// at a time: for "a/b", first "a" under its parent, then "b" under the ID found.
const sqlite::Model<entity::LocalSnapshotEntry>& LocalSnapshotEntryTable() {
  using M = entity::LocalSnapshotEntry;
  // The "path" index serves the lookup by parent and name. It is not unique, so the database
  // accepts two rows with the same ParentID and Name, and code that needs a single match has to
  // see to that itself.
  static const auto m = sqlite::Model<M>("LocalSnapshotEntry")
                            .Field("ID", &M::ID, kPrimaryKey)
                            .Field("ParentID", &M::ParentID)
                            .Field("Name", &M::Name)
                            .Field("Size", &M::Size)
                            .Field("Hash", &M::Hash)
                            .Field("LocalModify", &M::LocalModify)
                            .Field("Crc64", &M::Crc64)
                            .Field("RemoteFileID", &M::RemoteFileID)
                            .Field("RemoteRevisionID", &M::RemoteRevisionID)
                            .Field("RemoteModifyAt", &M::RemoteModifyAt)
                            .Field("CreatedAt", &M::CreatedAt)
                            .Field("UpdatedAt", &M::UpdatedAt)
                            .Field("State", &M::State)
                            .Field("Type", &M::Type)
                            .Field("TaskID", &M::TaskID)
                            .Field("Source", &M::Source)
                            .Field("SeqID", &M::SeqID)
                            // Added later: older databases gain the column,
                            // their rows reading 0 (never recorded).
                            .Field("ChangeNanos", &M::ChangeNanos)
                            .Index("path", {"ParentID", "Name"});
  return m;
}

// The remote counterpart of the local snapshot table, with the same kind of "path" index, again
// not unique. DriveID, DisplayName and RevisionID belong to the entry itself here, while the local
// table keeps the remote side in columns of its own. ID alone tells rows apart, so equal names
// under one parent can be stored side by side.
const sqlite::Model<entity::RemoteSnapshotEntry>& RemoteSnapshotEntryTable() {
  using M = entity::RemoteSnapshotEntry;
  static const auto m = sqlite::Model<M>("RemoteSnapshotEntry")
                            .Field("ID", &M::ID, kPrimaryKey)
                            .Field("ParentID", &M::ParentID)
                            .Field("Name", &M::Name)
                            .Field("DriveID", &M::DriveID)
                            .Field("DisplayName", &M::DisplayName)
                            .Field("RevisionID", &M::RevisionID)
                            .Field("Size", &M::Size)
                            .Field("Type", &M::Type)
                            .Field("Hash", &M::Hash)
                            .Field("RemoteModify", &M::RemoteModify)
                            .Field("LocalModify", &M::LocalModify)
                            .Field("CreatedAt", &M::CreatedAt)
                            .Field("UpdatedAt", &M::UpdatedAt)
                            .Field("Crc64", &M::Crc64)
                            .Field("State", &M::State)
                            .Field("Source", &M::Source)
                            .Field("TaskID", &M::TaskID)
                            .Field("SeqID", &M::SeqID)
                            .Index("path", {"ParentID", "Name"});
  return m;
}

}  // namespace sylvane::dto

namespace sylvane::sqlite {

// A NULL column is a valid value and gives the zero time. Anything else must be text that
// ParseDbTime accepts; a number or unreadable text returns false and leaves out as it was.
bool Codec<runtime::Time>::Decode(const Value& v, runtime::Time& out) {
  // The comma expression assigns the zero time first and then returns true.
  if (std::holds_alternative<std::monostate>(v)) return out = runtime::Time(), true;
  const auto* s = std::get_if<std::string>(&v);
  if (!s) return false;
  auto t = runtime::ParseDbTime(*s);
  if (!t) return false;
  out = *t;
  return true;
}

// The same rules as Decode for a value that arrives as a ValueRef, where text is held as a
// TextRef. The two must stay in step, or a column would read differently depending on the way it
// is fetched.
bool Codec<runtime::Time>::DecodeRef(const ValueRef& v, runtime::Time& out) {
  if (std::holds_alternative<std::monostate>(v)) return out = runtime::Time(), true;
  const auto* s = std::get_if<TextRef>(&v);
  if (!s) return false;
  auto t = runtime::ParseDbTime(s->text);
  if (!t) return false;
  // Reached only after successful parsing, so a failed read never leaves a half-set time.
  out = *t;
  return true;
}

}  // namespace sylvane::sqlite
