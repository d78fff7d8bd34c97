/*
 * Builds the engine's per-user and per-mapping directory paths from outside ids. MappingDir
 * extends UserDir, and each id passes CheckPathElement before it is joined to the path. Nothing is
 * created on disk here.
 */
#include "sylvane/infra/persistence/db/sync_engine_db.h"

#include <filesystem>
#include <system_error>

#include "sylvane/common/runtime/path.h"

namespace sylvane::persistence::db {

clienterror::Error CheckPathElement(std::string_view what, std::string_view element) {
  if (runtime::IsSafeName(element)) return {};
  // The error names the id at fault and its value, so a caller can tell which of several ids was
  // refused.
  return clienterror::New(ErrUnsafePathElement, "IDIsNotAPathElement", "Field", what, "Value", element);
}

clienterror::Result<std::string> UserDir(const std::string& base, std::string_view domainID, std::string_view userID) {
  if (auto e = CheckPathElement("DomainID", domainID)) return std::unexpected(e);
  if (auto e = CheckPathElement("UserID", userID)) return std::unexpected(e);
  // Joining an absolute element would discard base altogether: "/data" / "/abs" is "/abs". The
  // checks above therefore have to come first.
  return (std::filesystem::path(base) / domainID / userID).string();
}

clienterror::Result<std::string> UserConfigDir(const std::string& configPath, const std::string& dataPath,
                                               std::string_view domainID, std::string_view userID) {
  return UserDir(configPath.empty() ? dataPath : configPath, domainID, userID);
}

clienterror::Result<std::string> MappingDir(const std::string& base, std::string_view domainID, std::string_view userID,
                                            std::string_view mappingID) {
  auto user = UserDir(base, domainID, userID);
  // A bad domain or user id is reported before the mapping id is looked at.
  if (!user) return user;
  if (auto e = CheckPathElement("SyncMappingID", mappingID)) return std::unexpected(e);
  return (std::filesystem::path(*user) / mappingID).string();
}

}  // namespace sylvane::persistence::db
