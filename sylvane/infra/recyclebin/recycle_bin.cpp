/*
 * Moves files and folders to the desktop Trash on Linux by renaming them, never by copying.
 * Recycle checks the item and turns result codes into domain errors, while MoveToTrash picks the
 * Trash folder on the item's own file system, claims a free name by creating its info file, and
 * then renames the item. That order lets several processes share one Trash without overwriting
 * each other's items. A failed write or rename takes the claim back.
 */
#include "sylvane/infra/recyclebin/recycle_bin.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"

namespace sylvane::recyclebin {

namespace {

// Counted in bytes, as the file system does, and not in characters.
constexpr std::size_t kNameMax = 255;
constexpr std::string_view kInfoSuffix = ".trashinfo";
// Bounds the search for a free name, so a crowded Trash ends in an error and not in an endless
// loop.
constexpr int kMaxNameAttempts = 10000;

const std::map<std::int32_t, clienterror::Error>& RecycleErrorMap() {
  static const std::map<std::int32_t, clienterror::Error> table = {
      {kTrashNoSuchFile, repo::ErrRecycleBinNoSuchFile},
      {kTrashInvalidFileName, repo::ErrRecycleBinInvalidFileName},
      {kTrashNoPermission, repo::ErrRecycleBinNoPermission},
  };
  return table;
}

// Groups errno values into the codes that have a domain error and passes the rest on negated:
// ENOSPC, 28 on Linux, becomes -28. An errno of 0 on a failure path becomes -EIO, because negating
// it would give 0 and lose the failure.
std::int32_t CodeOfErrno(int e) {
  switch (e) {
    case 0:
      return -EIO;
    case ENOENT:
    case ENOTDIR:
      return kTrashNoSuchFile;
    case EACCES:
    case EPERM:
    case EROFS:
      return kTrashNoPermission;
    case ENAMETOOLONG:
    case EILSEQ:
      return kTrashInvalidFileName;
    default:
      return -e;
  }
}

// Logs the failed step and returns its code, so callers can leave in one statement. The step is
// printed with an explicit length because a string_view need not end in a null byte.
std::int32_t Fail(const std::string& path, std::string_view step, int e) {
  const std::int32_t code = CodeOfErrno(e);
  ::syslog(LOG_ERR, "Error moving file to trash: %s: %.*s: %s (code %d)", path.c_str(), static_cast<int>(step.size()),
           step.data(), std::strerror(e), code);
  return code;
}

// Creates missing parents first and returns 0 or an errno value. For /a/b/c where only /a exists,
// it recurses up to /a, then makes /a/b and /a/b/c. The root, being its own parent, ends the
// recursion.
int MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const std::string parent = runtime::DirPath(dir);
  if (parent != dir) {
    if (int e = MkdirAll(parent, mode); e != 0) return e;
  }
  // Another process may create the folder after the stat above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Device of the path or of its nearest existing ancestor.
bool DeviceOf(std::string path, dev_t* dev) {
  // The Trash may not exist yet; its nearest existing ancestor shows which file system it would be
  // created on.
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      *dev = st.st_dev;
      return true;
    }
    const std::string parent = runtime::DirPath(path);
    if (parent == path) return false;
    path = parent;
  }
}

// The top folder of the file system holding the item: the highest ancestor
// still on the item's device.
std::string TopDirOf(const std::string& path, dev_t dev) {
  // For /mnt/usb/a/b.txt with a file system mounted at /mnt/usb, this starts at /mnt/usb/a, climbs
  // to /mnt/usb and stops, since /mnt is on another device.
  std::string top = runtime::DirPath(path);
  for (;;) {
    const std::string parent = runtime::DirPath(top);
    if (parent == top) return top;
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) return top;
    top = parent;
  }
}

// "name", then "stem.2.ext"-like numbered forms, cut so that the info file's
// name still fits a name element.
std::string TrashName(const std::string& base, int n) {
  std::string stem = base;
  std::string ext;
  if (n > 1) {
    // The number goes before the last extension: report.pdf becomes report_2.pdf and
    // archive.tar.gz becomes archive.tar_2.gz. A dot in first place starts no extension, so
    // .bashrc becomes .bashrc_2.
    const auto dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) {
      stem = base.substr(0, dot);
      ext = base.substr(dot);
    }
    ext = fmt::format("_{}{}", n, ext);
  }
  // The suffix takes 10 bytes, which leaves 245 for the name. An extension that would fill all of
  // that is dropped for the bare number, which also keeps the subtraction below from wrapping.
  const std::size_t room = kNameMax - kInfoSuffix.size();
  if (ext.size() >= room) ext = fmt::format("_{}", n);
  if (stem.size() + ext.size() > room) stem.resize(room - ext.size());
  return stem + ext;
}

std::string LocalDeletionDate() {
  std::time_t now = std::time(nullptr);
  struct tm tmv {};
  ::localtime_r(&now, &tmv);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
  return buf;
}

// A write may accept only part of the data, so it goes on with the rest, and it retries when a
// signal interrupts. On failure errno is left for the caller to read.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Tries XDG_DATA_HOME, then HOME, then the user's passwd entry, and falls back to the root folder.
// Relative values in the two variables are ignored, as they would depend on the working directory.
std::string HomeTrashDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return runtime::JoinPath(xdg, "Trash");
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  return runtime::JoinPath(home.empty() ? "/" : home, ".local/share/Trash");
}

// Percent-encodes all but plain letters, digits, a few marks and the slash: "/a b" becomes
// "/a%20b". Encoding the percent sign and line breaks too keeps the path reversible and on its
// single line in the info file.
std::string EncodeTrashPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::int32_t MoveToTrash(const std::string& rawPath) {
  if (rawPath.empty() || rawPath.front() != '/' || rawPath.find('\0') != std::string::npos) {
    ::syslog(LOG_ERR, "Error moving file to trash: unusable path");
    return kTrashInvalidFileName;
  }
  const std::string path = runtime::CleanPath(rawPath);
  const std::string base = runtime::BaseName(path);
  if (path == "/" || base.empty() || base == "." || base == "..") return Fail(path, "name", EINVAL);

  struct stat item {};
  // Looks at the item itself without following a symbolic link, so a link is trashed as a link and
  // its target stays in place.
  if (::lstat(path.c_str(), &item) != 0) return Fail(path, "lstat", errno);

  // The home Trash serves items on its own file system; any other item
  // goes to the Trash at the top of its file system, so the move stays a
  // rename.
  std::string trashDir = HomeTrashDir();
  std::string infoPath = path;
  dev_t homeDev{};
  // An unknown device for the home Trash counts as a different one, so the item then goes to the
  // Trash on its own file system.
  if (!DeviceOf(trashDir, &homeDev) || homeDev != item.st_dev) {
    const std::string top = TopDirOf(path, item.st_dev);
    trashDir = runtime::JoinPath(top, fmt::format(".Trash-{}", ::getuid()));
    // In that Trash the recorded path is relative to the top folder, for example a/b.txt for
    // /mnt/usb/a/b.txt, so it still holds if the volume is mounted elsewhere.
    auto rel = runtime::RelPath(top, path);
    if (!rel) return Fail(path, "relpath", EINVAL);
    infoPath = *rel;
  }
  const std::string filesDir = runtime::JoinPath(trashDir, "files");
  const std::string infoDir = runtime::JoinPath(trashDir, "info");
  if (int e = MkdirAll(filesDir, 0700); e != 0) return Fail(path, "mkdir files", e);
  if (int e = MkdirAll(infoDir, 0700); e != 0) return Fail(path, "mkdir info", e);

  // Does not depend on the name finally chosen, so every attempt writes the same text.
  const std::string info =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", EncodeTrashPath(infoPath), LocalDeletionDate());
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    const std::string name = TrashName(base, n);
    const std::string infoFile = runtime::JoinPath(infoDir, name + std::string(kInfoSuffix));
    const std::string target = runtime::JoinPath(filesDir, name);
    // The info file is the claim on the name: made exclusively, before the move.
    const int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(path, "create info", errno);
    }
    // Synced before the rename, so the record of where the item came from is written out before
    // the item leaves its place.
    const bool written = WriteAll(fd, info) && ::fsync(fd) == 0;
    // Saved at once, because close and unlink may change errno.
    const int writeErr = errno;
    ::close(fd);
    if (!written) {
      ::unlink(infoFile.c_str());
      return Fail(path, "write info", writeErr);
    }
    // Fails if the target exists instead of replacing it, which protects items trashed earlier
    // under the same name.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return kTrashOK;
    const int e = errno;
    ::unlink(infoFile.c_str());
    // A leftover item without its info file holds the name: take the next.
    if (e == EEXIST || e == ENOTEMPTY) continue;
    return Fail(path, "rename", e);
  }
  return Fail(path, "name", EEXIST);
}

clienterror::Error LinuxRecycleBin::Recycle(const std::string& path) {
  struct stat st {};
  // A path with an embedded null byte skips this check, since lstat would see only the part before
  // it; MoveToTrash then rejects the whole path.
  if (path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return clienterror::New(repo::ErrRecycleBinNoSuchFile, "", "TrashPath", path);
    return clienterror::New(fs::NewPathError("lstat", path, e), "stat failed", "TrashPath", path);
  }
  const std::int32_t code = MoveToTrash(path);
  if (code == kTrashOK) return {};
  const auto& table = RecycleErrorMap();
  // An item that vanishes after the check above still ends in the no-such-file error through this
  // table. Codes without an entry are reported as unknown, with the number attached.
  if (auto it = table.find(code); it != table.end())
    return clienterror::New(it->second, "trash failed", "TrashPath", path);
  return clienterror::New(repo::ErrRecycleBinUnknownError, "trash failed", "TrashPath", path, "SysErrCode", code);
}

// Emptying, removing and restoring report not-implemented and touch nothing on disk.
clienterror::Error LinuxRecycleBin::Empty() { return clienterror::New(repo::ErrRecycleBinNotImplemented, ""); }
clienterror::Error LinuxRecycleBin::Remove(const std::string&) {
  return clienterror::New(repo::ErrRecycleBinNotImplemented, "");
}
clienterror::Error LinuxRecycleBin::Restore(const std::string&) {
  return clienterror::New(repo::ErrRecycleBinNotImplemented, "");
}

std::shared_ptr<repo::RecycleBin> NewRecycleBin() { return std::make_shared<LinuxRecycleBin>(); }

}  // namespace sylvane::recyclebin
