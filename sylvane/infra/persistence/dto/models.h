/*
 * Declares the table models of the persistence layer and the one row type defined here,
 * SyncMappingModel. The other accessors use domain types directly as their rows, so a change to
 * such an entity also touches what is stored. Each accessor returns a const reference to a model
 * defined elsewhere. Code generic over the snapshot entry type goes through SnapshotEntryTable,
 * which picks the local or remote model at compile time.
 */
#pragma once

// The stored records: one declaration per table, from which the record
// layer derives every generic statement.

#include <cstdint>
#include <string>

#include "sylvane/domain/entity/health_check.h"
#include "sylvane/domain/entity/history_entry.h"
#include "sylvane/domain/entity/remote_delta_cursor.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/infra/persistence/dto/codecs.h"

namespace sylvane::dto {

// The row of table "sync_mapping" (32 columns).
struct SyncMappingModel {
  std::string ID;
  std::string DeviceName;
  std::string DeviceID;
  std::string UserID;
  std::string FsID;
  std::string FsIDOnCloud;
  std::string LocalPath;
  std::string LocalPathOnCloud;
  std::string RootInode;
  std::string DomainID;
  std::string DriveID;
  std::string SyncRootID;
  std::string SyncMode;
  // Numbers and flags need their initialisers: without them a default-constructed row would hold
  // indeterminate values, while the strings start out empty by themselves.
  std::int64_t Epoc = 0;
  std::string LastRemoteCursor;
  std::string Name;
  std::string CreatedAt;  // text, not stamped
  std::string UpdatedAt;  // text, not stamped
  std::int64_t UploadSpeedLimit = 0;
  std::int64_t DownloadSpeedLimit = 0;
  std::uint32_t UploadRoutineCount = 0;
  std::uint32_t DownloadRoutineCount = 0;
  std::string IncludeFileExtList;
  std::string IncludeFileCategoryList;
  std::string ExcludeFileExtList;
  std::string ExcludeFileCategoryList;
  std::uint64_t SyncFileMinSize = 0;
  std::uint64_t SyncFileMaxSize = 0;
  bool EnableDelete = false;
  std::string InitialState;
  std::string StopReason;
  std::string LastSyncTime;

  static std::string TableName() { return "sync_mapping"; }
  // Compares every field, so two rows that differ only in UpdatedAt or LastSyncTime are unequal.
  friend bool operator==(const SyncMappingModel&, const SyncMappingModel&) = default;
};

const sqlite::Model<SyncMappingModel>& SyncMappingModelTable();
const sqlite::Model<entity::HistoryEntry>& HistoryEntryTable();
const sqlite::Model<entity::CheckTask>& CheckTaskTable();
const sqlite::Model<entity::HealthCheckInfo>& HealthCheckInfoTable();
const sqlite::Model<entity::RemoteDeltaCursor>& RemoteDeltaCursorTable();
const sqlite::Model<fsevent::Event>& EventTable();
const sqlite::Model<entity::LocalSnapshotEntry>& LocalSnapshotEntryTable();
const sqlite::Model<entity::RemoteSnapshotEntry>& RemoteSnapshotEntryTable();

// The table declaration of a snapshot entry type.
template <class E>
const sqlite::Model<E>& SnapshotEntryTable();
// The primary template has no body, so asking for another entry type compiles but fails to link.
// The specialisations are inline because a full specialisation in a header would otherwise be
// defined once per including source file.
template <>
inline const sqlite::Model<entity::LocalSnapshotEntry>& SnapshotEntryTable() {
  return LocalSnapshotEntryTable();
}
template <>
inline const sqlite::Model<entity::RemoteSnapshotEntry>& SnapshotEntryTable() {
  return RemoteSnapshotEntryTable();
}

}  // namespace sylvane::dto
