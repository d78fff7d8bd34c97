/*
 * Opens one transfer database and turns SQLite failures into store errors. NewTransferDB checks
 * the path, opens the connection, checks the content and then migrates the tables, in that order,
 * so that no table is altered in a damaged file. Its failures pass through OpenFailure, which adds
 * the database name and path. ParseError serves the stores' later statements.
 */
#include "sylvane/common/datatransfer/dao/transfer_db.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "sylvane/common/sqlite/records.h"

namespace sylvane::datatransfer::dao {

namespace {

clienterror::Error OpenFailure(const clienterror::Error& cause, const std::string& name, const std::string& path) {
  return clienterror::Wrap(sqlite::ErrNewDbFailed, sqlite::ParseCommonDbErr(cause), "NewTransferDBFailed", "DBName",
                           name, "DBPath", path);
}

// Anything but a regular file (or nothing) in the database's place is
// refused before SQLite opens it: a FIFO would block the open.
clienterror::Error CheckDbPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is accepted, since SQLite creates it on opening.
    if (errno == ENOENT) return {};
    return clienterror::Plain(std::string("cannot stat database file: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return clienterror::New(sqlite::ErrDbNotAFile, "database path is not a regular file");
  return {};
}

// The cheap integrity check: a damaged page shows now, not in the middle
// of a transfer.
clienterror::Error QuickCheck(sqlite::Database& db) {
  // Starts empty, so a check that yields no text row counts as damage too.
  std::string verdict;
  auto r = db.Query("PRAGMA quick_check", {}, [&](const sqlite::Row& row) {
    auto v = row.Get(0);
    if (auto* s = std::get_if<std::string>(&v)) verdict = *s;
    return false;
  });
  if (!r) return sqlite::ToError(r.error());
  // The prefix repeats SQLite's own message for a corrupt file.
  if (verdict != "ok") return clienterror::Plain("database disk image is malformed: " + verdict);
  return {};
}

}  // namespace

clienterror::Result<TransferDB> NewTransferDB(const std::string& folder, const std::string& name, bool inMemory,
                                              std::initializer_list<const sqlite::TableInfo*> tables) {
  TransferDB out;
  out.DBPath = (std::filesystem::path(folder) / name).string();
  std::error_code ec;
  // A failure here shows when the file is opened.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (!inMemory) {
    if (auto err = CheckDbPath(out.DBPath)) return std::unexpected(OpenFailure(err, name, out.DBPath));
  }
  // In memory, DBPath is only the name of the shared database; neither file check runs.
  auto opened = inMemory ? sqlite::Database::OpenMemory(out.DBPath) : sqlite::Database::Open(out.DBPath);
  if (!opened) {
    return std::unexpected(
        OpenFailure(sqlite::WithReadOnlyFolder(sqlite::ToError(opened.error()), folder), name, out.DBPath));
  }
  // From here `out` holds the connection, so the failure paths below can close it through `out`.
  out.DB = std::shared_ptr<sqlite::Database>(std::move(*opened));
  if (!inMemory) {
    if (auto err = QuickCheck(*out.DB)) {
      (void)out.Close();
      return std::unexpected(OpenFailure(sqlite::WithReadOnlyFolder(err, folder), name, out.DBPath));
    }
  }
  // The first failing table ends the open; tables migrated before it are not rolled back here.
  for (const auto* table : tables) {
    if (auto r = sqlite::AutoMigrate(*out.DB, *table); !r) {
      (void)out.Close();
      return std::unexpected(
          OpenFailure(sqlite::WithReadOnlyFolder(sqlite::ToError(r.error()), folder), name, out.DBPath));
    }
  }
  return out;
}

// Matches by substring, so "UNIQUE constraint failed: t.c" becomes ErrorTaskAlreadyExisted
// whatever text surrounds it. No error passes through as no error.
clienterror::Error ParseError(const clienterror::Error& err) {
  if (!err) return err;
  const std::string text = err.Text();
  if (text.find("UNIQUE constraint failed") != std::string::npos) return ErrorTaskAlreadyExisted;
  if (text.find("record not found") != std::string::npos) return ErrorTaskNotFound;
  return err;
}

clienterror::Error ParseError(const sqlite::DbError& err) { return ParseError(sqlite::ToError(err)); }

}  // namespace sylvane::datatransfer::dao
