#include "sylvane/common/sqlite/database_file.h"

#include <filesystem>
#include <system_error>

namespace sylvane::sqlite {

clienterror::Error ToError(const DbError& e) { return clienterror::Plain(e.message); }

clienterror::Error ParseCommonDbErr(const clienterror::Error& err) {
  if (!err) return err;
  const std::string text = err.Text();
  if (text.find("out of memory") != std::string::npos) return ErrDbOutOfMemery;
  if (text.find("database or disk is full") != std::string::npos) return ErrDbNoSpace;
  if (text.find("database disk image is malformed") != std::string::npos) return ErrDbMalformed;
  if (text.find("database is closed") != std::string::npos) return ErrDbClosed;
  return err;
}

clienterror::Error DatabaseFile::Close() {
  if (!DB) return {};
  if (auto r = DB->Close(); !r)
    return clienterror::Wrap(ErrCloseDbFailed, ToError(r.error()), "CloseDBFailed", "DbPath", DBPath, "DBName",
                             Database::kDialect);
  return {};
}

DbResult<DatabaseFile> OpenInDir(const std::string& dir, const std::string& name, EmptyDir emptyDir) {
  DatabaseFile out;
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
  if (!opened)
    return std::unexpected(clienterror::Wrap(ErrNewDbFailed, ParseCommonDbErr(ToError(opened.error())),
                                             "NewTransferDBFailed", "DBName", name, "DBPath",
                                             (std::filesystem::path(dir) / name).string()));
  return std::move(*opened);
}

}  // namespace sylvane::sqlite
