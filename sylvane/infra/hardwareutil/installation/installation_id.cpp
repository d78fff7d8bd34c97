#include "sylvane/infra/hardwareutil/installation/installation_id.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/uuid.h"

namespace sylvane::hardwareutil::installation {

namespace {

bool LooksLikeID(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

}  // namespace

clienterror::Result<std::string> InstallationID(const std::string& dataPath) {
  std::error_code ec;
  std::filesystem::create_directories(dataPath, ec);
  const std::string path = (std::filesystem::path(dataPath) / kInstallationIDFile).string();
  if (auto id = Read(path); LooksLikeID(id)) return id;
  auto fail = [&](std::string_view op, const std::string& at, int err) -> clienterror::Result<std::string> {
    return std::unexpected(clienterror::Wrap(ErrInstallationIDUnreadable, fs::NewPathError(op, at, err),
                                             "InstallationID", "DataPath", dataPath));
  };
  // Written whole under a name of its own, then linked into place: a
  // reader never sees half an id, and of two first starts the one that
  // links first wins and the other reads its id.
  const std::string made = runtime::NewUuidString();
  const std::string tmp = path + "." + made + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << made << "\n";
    out.flush();
    if (!out) {
      ::unlink(tmp.c_str());
      return fail("write", tmp, EIO);
    }
  }
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return made;
  }
  const int err = errno;
  if (err == EEXIST) {
    if (auto id = Read(path); LooksLikeID(id)) {
      ::unlink(tmp.c_str());
      return id;
    }
    // What is there is no id (a damaged file): ours takes its place.
    if (::rename(tmp.c_str(), path.c_str()) == 0) return made;
  }
  const int last = err == EEXIST ? errno : err;
  ::unlink(tmp.c_str());
  return fail(err == EEXIST ? "rename" : "link", path, last);
}

}  // namespace sylvane::hardwareutil::installation
