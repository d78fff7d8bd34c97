// Where the engine keeps its database files: the per-user and per-mapping
// directories (each outside id checked to be one plain path element) and the
// file names. Opening goes through sqlite::OpenDatabaseFile. Pure functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/sqlite/database_file.h"

namespace sylvane::persistence::db {

// A directory name built from an outside id is not one plain path element.
SYLVANE_ERROR_CODE(ErrUnsafePathElement);

// Checks that an id used as a directory name is one plain path element: not
// empty, not "." or "..", without "/" or NUL. Refused with
// ErrUnsafePathElement.
::sylvane::clienterror::Error CheckPathElement(std::string_view what, std::string_view element);

// Names of the engine's database files. Per user, in the user's
// configuration directory (UserConfigDir):
inline constexpr const char* kSyncMappingDBName = "sync_mapping";
inline constexpr const char* kHealthMonitorDBName = "health_monitor";
// Per mapping, in the mapping directory (MappingDir); the event store lies
// in a sub-directory of the same name, removed whenever an engine is built.
inline constexpr const char* kEventDBDir = "evt";
inline constexpr const char* kEventDBName = "evt";
inline constexpr const char* kLocalSnapshotDBName = "lsnp";
inline constexpr const char* kRemoteSnapshotDBName = "rsnp";
inline constexpr const char* kDeltaCursorDBName = "cursor";
inline constexpr const char* kLocalRetryDBName = "lretry";
inline constexpr const char* kRemoteRetryDBName = "rretry";
inline constexpr const char* kHistoryDBName = "hst";
// Only for an engine built without history repositories.
inline constexpr const char* kDownloadHistoryDBName = "dlhst";
inline constexpr const char* kUploadHistoryDBName = "ulhst";

// base/domainID/userID, each id checked with CheckPathElement.
::sylvane::clienterror::Result<std::string> UserDir(const std::string& base, std::string_view domainID,
                                                    std::string_view userID);
// The user's configuration directory: configPath/domainID/userID when
// configPath is set, else dataPath/domainID/userID; each id checked.
::sylvane::clienterror::Result<std::string> UserConfigDir(const std::string& configPath, const std::string& dataPath,
                                                          std::string_view domainID, std::string_view userID);
// base/domainID/userID/mappingID, each id checked.
::sylvane::clienterror::Result<std::string> MappingDir(const std::string& base, std::string_view domainID,
                                                       std::string_view userID, std::string_view mappingID);

}  // namespace sylvane::persistence::db
