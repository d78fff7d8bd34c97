// Opening one database file in a directory, and the engine error values of
// record-layer failures. Shared by every store of the engine (sequence ids,
// the engine databases, transfer tasks), so there is one opener.
// Free functions; callable from any thread.
#pragma once

#include <memory>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/sqlite/database.h"

namespace sylvane::sqlite {

inline const ::sylvane::clienterror::Code ErrNewDbFailed{"NewDbFailed"};
inline const ::sylvane::clienterror::Code ErrCloseDbFailed{"CloseDbFailed"};
SYLVANE_ERROR_CODE(ErrDbOutOfMemery);  // keep this spelling: callers match the text
inline const ::sylvane::clienterror::Code ErrDbNoSpace{"ErrNoSpace"};
SYLVANE_ERROR_CODE(ErrDbMalformed);
SYLVANE_ERROR_CODE(ErrDbClosed);
// Something other than a regular file (a folder, a FIFO, a device) stands
// where a database file belongs.
SYLVANE_ERROR_CODE(ErrDbNotAFile);

// A failure of the record layer as an engine error value carrying its text.
::sylvane::clienterror::Error ToError(const DbError& e);

// Maps the common SQLite failures (out of memory, full disk, corrupt file,
// closed database) to their codes, by text; any other error comes back as is.
::sylvane::clienterror::Error ParseCommonDbErr(const ::sylvane::clienterror::Error& err);

// SQLite tells a folder on a read-only mount only as "unable to open
// database file" (it cannot make the file, or its shared-memory file): when
// `folder`, or the nearest folder above it that exists, is on a read-only
// mount, the cause comes back with strerror(EROFS) added, so it reads as the
// passing cause it is; otherwise as it is.
::sylvane::clienterror::Error WithReadOnlyFolder(const ::sylvane::clienterror::Error& cause, const std::string& folder);

// True when opening failed because of what lies at the database's path (a
// damaged file, not a database, not a file), not because of the moment (a
// lock, a full disk, no memory): only such a file may be set aside.
bool IsDamagedDatabase(const ::sylvane::clienterror::Error& err);

// Moves what lies at `path` (file or not), with its journal, write-ahead log
// and shared-memory files, to the first free "<path>.damaged", then
// "<path>.damaged-2", ..., so a fresh database can take the path and the old
// one stays for a look. Returns where it went.
::sylvane::clienterror::Result<std::string> MoveDamagedAside(const std::string& path);

// One opened database file.
struct DatabaseFile {
  std::string DBPath;
  std::shared_ptr<Database> DB;  // null when opening failed

  // Closes the handle; nothing to do without one.
  ::sylvane::clienterror::Error Close();
};

// What an empty directory means to OpenInDir. Refusing is the rule; the
// sequence-id store has always opened `name` in the working directory then,
// and keeps doing so.
enum class EmptyDir { kRefuse, kWorkingDirectory };

// Creates `dir` (and parents) when missing and opens the file `name` in it,
// giving the record layer's own error on failure. An empty `dir` is refused
// unless the caller asks for the working directory.
DbResult<DatabaseFile> OpenInDir(const std::string& dir, const std::string& name,
                                 EmptyDir emptyDir = EmptyDir::kRefuse);

// OpenInDir with the failure wrapped in ErrNewDbFailed (cause marked by
// WithReadOnlyFolder and mapped by ParseCommonDbErr, details "DBName" and
// "DBPath").
::sylvane::clienterror::Result<DatabaseFile> OpenDatabaseFile(const std::string& dir, const std::string& name);

}  // namespace sylvane::sqlite
