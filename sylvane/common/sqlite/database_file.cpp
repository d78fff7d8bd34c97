/*
 * Opens a database file inside a directory and turns record-layer failures into engine errors.
 * OpenDatabaseFile calls OpenInDir and passes a failure through ToError, WithReadOnlyFolder and
 * ParseCommonDbErr before wrapping it. IsDamagedDatabase and MoveDamagedAside serve recovery: the
 * first judges the error, the second frees the path for a new file. Classification rests on
 * SQLite's message text, because ToError drops the numeric code.
 */
#include "sylvane/common/sqlite/database_file.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace sylvane::sqlite {

clienterror::Error ToError(const DbError& e) { return clienterror::Plain(e.message); }

// A match replaces the error with the bare code, so the original text is lost from there on.
clienterror::Error ParseCommonDbErr(const clienterror::Error& err) {
  if (!err) return err;
  const std::string text = err.Text();
  if (text.find("out of memory") != std::string::npos) return ErrDbOutOfMemery;
  if (text.find("database or disk is full") != std::string::npos) return ErrDbNoSpace;
  if (text.find("database disk image is malformed") != std::string::npos) return ErrDbMalformed;
  if (text.find("database is closed") != std::string::npos) return ErrDbClosed;
  return err;
}

clienterror::Error WithReadOnlyFolder(const clienterror::Error& cause, const std::string& folder) {
  if (!cause || folder.empty()) return cause;
  // A folder that could not be made is judged by the one it belongs in.
  std::filesystem::path at(folder);
  std::error_code ec;
  while (!std::filesystem::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  struct statvfs vfs {};
  if (::statvfs(at.c_str(), &vfs) != 0 || (vfs.f_flag & ST_RDONLY) == 0) return cause;
  const std::string text = cause.Text();
  const char* rofs = std::strerror(EROFS);
  // The cause already names the read-only file system, so it is not added twice.
  if (text.find(rofs) != std::string::npos) return cause;
  return clienterror::Plain(text + ": " + rofs);
}

bool IsDamagedDatabase(const clienterror::Error& err) {
  if (!err) return false;
  if (err.Is(ErrDbMalformed) || err.Is(ErrDbNotAFile)) return true;
  // Wrapping may hide SQLite's message further down, so the whole chain is searched.
  for (clienterror::Error e = err; e; e = e.Unwrap()) {
    const std::string text = e.Text();
    for (const char* sign :
         {"database disk image is malformed", "file is not a database", "malformed database schema"}) {
      if (text.find(sign) != std::string::npos) return true;
    }
  }
  return false;
}

clienterror::Result<std::string> MoveDamagedAside(const std::string& path) {
  std::error_code ec;
  std::string aside = path + ".damaged";
  // symlink_status does not follow links, so even a dangling link counts as a taken name. If
  // ".damaged" and ".damaged-2" exist, the result is ".damaged-3".
  for (int n = 2; std::filesystem::symlink_status(aside, ec).type() != std::filesystem::file_type::not_found; ++n) {
    aside = path + ".damaged-" + std::to_string(n);
  }
  // The logs first: a log of the old file must never meet the new one.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    if (std::filesystem::symlink_status(from, ec).type() == std::filesystem::file_type::not_found) continue;
    if (std::rename(from.c_str(), (aside + suffix).c_str()) != 0) {
      return std::unexpected(clienterror::Plain("cannot move " + from + " aside: " + std::strerror(errno)));
    }
  }
  // The main file goes last, so a failure with one of the logs leaves it at its path.
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    return std::unexpected(
        clienterror::Plain("cannot move " + path + " aside to " + aside + ": " + std::strerror(errno)));
  }
  return aside;
}

// DB stays set after closing, so a second call returns the wrapped closed-database error.
clienterror::Error DatabaseFile::Close() {
  if (!DB) return {};
  if (auto r = DB->Close(); !r)
    return clienterror::Wrap(ErrCloseDbFailed, ToError(r.error()), "CloseDBFailed", "DbPath", DBPath, "DBName",
                             Database::kDialect);
  return {};
}

DbResult<DatabaseFile> OpenInDir(const std::string& dir, const std::string& name, EmptyDir emptyDir) {
  DatabaseFile out;
  // An empty dir leaves just the name, which resolves against the working directory; an absolute
  // name replaces dir altogether.
  out.DBPath = (std::filesystem::path(dir) / name).string();
  if (dir.empty() && emptyDir == EmptyDir::kRefuse) return std::unexpected(DbError{0, "empty database directory"});
  std::error_code ec;
  // A failure here shows up when the file is opened.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  auto opened = Database::Open(out.DBPath);
  if (!opened) return std::unexpected(opened.error());
  out.DB = std::shared_ptr<Database>(std::move(*opened));
  return out;
}

clienterror::Result<DatabaseFile> OpenDatabaseFile(const std::string& dir, const std::string& name) {
  auto opened = OpenInDir(dir, name);
  // The read-only mark goes on before the mapping: it builds a plain error from the text, which
  // would discard a code already assigned.
  if (!opened)
    return std::unexpected(clienterror::Wrap(
        ErrNewDbFailed, ParseCommonDbErr(WithReadOnlyFolder(ToError(opened.error()), dir)), "NewTransferDBFailed",
        "DBName", name, "DBPath", (std::filesystem::path(dir) / name).string()));
  return std::move(*opened);
}

}  // namespace sylvane::sqlite
