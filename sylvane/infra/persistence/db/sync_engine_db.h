#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/infra/persistence/db/database.h"

namespace sylvane::persistence::db {

inline const ::sylvane::clienterror::Code ErrNewDbFailed{"NewDbFailed"};
inline const ::sylvane::clienterror::Code ErrCloseDbFailed{"CloseDbFailed"};
SYLVANE_ERROR_CODE(ErrDbOutOfMemery);
inline const ::sylvane::clienterror::Code ErrDbNoSpace{"ErrNoSpace"};
SYLVANE_ERROR_CODE(ErrDbMalformed);
SYLVANE_ERROR_CODE(ErrDbClosed);
// A directory name built from an outside id is not one plain path element.
SYLVANE_ERROR_CODE(ErrUnsafePathElement);

// A failure of the record layer as an engine error value carrying its text.
::sylvane::clienterror::Error ToError(const DbError& e);

// Maps the common SQLite failures (out of memory, full disk, corrupt file,
// closed database) to their codes, by text; any other error comes back as is.
::sylvane::clienterror::Error ParseCommonDbErr(const ::sylvane::clienterror::Error& err);

// One opened engine database file.
struct SyncEngineDB {
  std::string DBPath;
  std::shared_ptr<Database> DB;  // null when opening failed

  // Closes the handle; nothing to do without one.
  ::sylvane::clienterror::Error Close();
};

// Creates `dir` (and parents) when missing and opens the file `name` in it.
// Fails with ErrNewDbFailed (cause mapped by ParseCommonDbErr, details
// "DBName" and "DBPath").
std::expected<SyncEngineDB, ::sylvane::clienterror::Error> NewSyncEngineDB(const std::string& dir,
                                                                          const std::string& name);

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
std::expected<std::string, ::sylvane::clienterror::Error> UserDir(const std::string& base, std::string_view domainID,
                                                                  std::string_view userID);
// The user's configuration directory: configPath/domainID/userID when
// configPath is set, else dataPath/domainID/userID; each id checked.
std::expected<std::string, ::sylvane::clienterror::Error> UserConfigDir(const std::string& configPath,
                                                                        const std::string& dataPath,
                                                                        std::string_view domainID,
                                                                        std::string_view userID);
// base/domainID/userID/mappingID, each id checked.
std::expected<std::string, ::sylvane::clienterror::Error> MappingDir(const std::string& base,
                                                                     std::string_view domainID,
                                                                     std::string_view userID,
                                                                     std::string_view mappingID);

}  // namespace sylvane::persistence::db
