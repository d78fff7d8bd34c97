#include "sylvane/infra/persistence/db/sync_engine_db.h"

#include <filesystem>
#include <system_error>

namespace sylvane::persistence::db {

namespace ce = ::sylvane::clienterror;

ce::Error ToError(const DbError& e) { return ce::Plain(e.message); }

ce::Error ParseCommonDbErr(const ce::Error& err) {
  if (!err) return err;
  const std::string text = err.Text();
  if (text.find("out of memory") != std::string::npos) return ErrDbOutOfMemery;
  if (text.find("database or disk is full") != std::string::npos) return ErrDbNoSpace;
  if (text.find("database disk image is malformed") != std::string::npos) return ErrDbMalformed;
  if (text.find("database is closed") != std::string::npos) return ErrDbClosed;
  return err;
}

ce::Error SyncEngineDB::Close() {
  if (!DB) return {};
  if (auto r = DB->Close(); !r)
    return ce::Wrap(ErrCloseDbFailed, ToError(r.error()), "CloseDBFailed", "DbPath", DBPath, "DBName",
                    Database::kDialect);
  return {};
}

std::expected<SyncEngineDB, ce::Error> NewSyncEngineDB(const std::string& dir, const std::string& name) {
  std::error_code ec;
  // A failure here shows up when the file is opened.
  std::filesystem::create_directories(dir, ec);
  SyncEngineDB out;
  out.DBPath = (std::filesystem::path(dir) / name).string();
  auto opened = Database::Open(out.DBPath);
  if (!opened)
    return std::unexpected(ce::Wrap(ErrNewDbFailed, ParseCommonDbErr(ToError(opened.error())), "NewTransferDBFailed",
                                    "DBName", name, "DBPath", out.DBPath));
  out.DB = std::shared_ptr<Database>(std::move(*opened));
  return out;
}

ce::Error CheckPathElement(std::string_view what, std::string_view element) {
  const bool bad = element.empty() || element == "." || element == ".." ||
                   element.find('/') != std::string_view::npos || element.find('\0') != std::string_view::npos;
  if (!bad) return {};
  return ce::New(ErrUnsafePathElement, "IDIsNotAPathElement", "Field", what, "Value", element);
}

std::expected<std::string, ce::Error> UserDir(const std::string& base, std::string_view domainID,
                                              std::string_view userID) {
  if (auto e = CheckPathElement("DomainID", domainID)) return std::unexpected(e);
  if (auto e = CheckPathElement("UserID", userID)) return std::unexpected(e);
  return (std::filesystem::path(base) / domainID / userID).string();
}

std::expected<std::string, ce::Error> UserConfigDir(const std::string& configPath, const std::string& dataPath,
                                                   std::string_view domainID, std::string_view userID) {
  return UserDir(configPath.empty() ? dataPath : configPath, domainID, userID);
}

std::expected<std::string, ce::Error> MappingDir(const std::string& base, std::string_view domainID,
                                                 std::string_view userID, std::string_view mappingID) {
  auto user = UserDir(base, domainID, userID);
  if (!user) return user;
  if (auto e = CheckPathElement("SyncMappingID", mappingID)) return std::unexpected(e);
  return (std::filesystem::path(*user) / mappingID).string();
}

}  // namespace sylvane::persistence::db
